// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"

mqtt_server_publict_t mqtt_server_public{};  // placeholder

int mqtt_server_init(int, const char*, uint8_t, const char*, uint8_t) { return 0; }  // placeholder

int mqtt_publish_with_qos(int, const char*, const char*, int) { return 0; }  // placeholder

void clear_client_nopwd() {}  // placeholder

int mqtts_server_init(int, const char*, uint8_t, const char*, uint8_t) { return 0; }  // placeholder
