// Stand-ins for TLS broker functions that start-up and the plain broker's side call; each goes
// when its module lands.
#include "mqttServer/mqtts_server.h"

int mqtts_server_init(int, const char*, uint8_t, const char*, uint8_t) { return 0; }  // placeholder

int mqtts_publish_with_qos(int, const char*, const char*, uint32_t, uint8_t, uint8_t, uint8_t) {
    return 0;  // placeholder
}

int mqtts_publish(const char*, const char*, uint32_t, uint8_t, uint8_t) { return 0; }  // placeholder
