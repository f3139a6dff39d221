// Stand-ins for the cloud MQTT client until it lands.
#include "mqttClient/mqtt_client.h"

mqtt_client_public_t mqtt_client_public{};  // placeholder

int mqtt_client_publish(void*, const char*, const char*, int, int) { return 0; }  // placeholder

int mqtt_client_init() { return 0; }  // placeholder

void mqtt_destroy(void*) {}  // placeholder
