// TLS MQTT broker of the four-channel gateway (port 8883): the parts other modules call.
#pragma once
#include <cstdint>

// Queues one publish for the TLS client (type 1 reply, 2 broadcast); 0.
int mqtts_publish_with_qos(int client, const char* topic, const char* msg, uint32_t msgl, uint8_t retain,
                           uint8_t qos, uint8_t type);
// Queues one publish for every TLS client; 0.
int mqtts_publish(const char* topic, const char* msg, uint32_t msgl, uint8_t retain, uint8_t qos);
