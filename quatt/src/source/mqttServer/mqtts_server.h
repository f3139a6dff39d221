// The gateway's TLS MQTT broker.
#pragma once
#include <cstdint>

int mqtts_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                      uint8_t serverTopicLen);

// Queues one publish for the TLS client (type 1 reply, 2 broadcast); 0.
int mqtts_publish_with_qos(int client, const char* topic, const char* msg, uint32_t msgl, uint8_t retain,
                           uint8_t qos, uint8_t type);
// Queues one publish for every TLS client; 0.
int mqtts_publish(const char* topic, const char* msg, uint32_t msgl, uint8_t retain, uint8_t qos);
