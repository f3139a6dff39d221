// Stand-ins for the built-in broker and the command replies until they land.
#include "mqttServer/mqtt_server.h"

mqtt_server_public_t mqtt_server_public{};  // placeholder

int mqtt_server_init(int, const char*, int, const char*, int) { return 0; }  // placeholder

int mqtt_publish_with_qos(int, const char*, const char*, int, int, int) { return 0; }  // placeholder

void clear_client_nopwd() {}  // placeholder

void mqtt_cmd_status_route() {}  // placeholder

int report_device_status_iot(uint8_t*, uint8_t) { return 0; }  // placeholder
