// The gateway's TLS MQTT broker.
#pragma once
#include <cstdint>

int mqtts_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                      uint8_t serverTopicLen);

// Queues one packet for the TLS client sockfd (type 1 a QoS 0 reply, 2 a publish with qos and retain).
int mqtts_publish_with_qos(int sockfd, const char* topic, const char* msg, int msgl, uint8_t retain, uint8_t qos,
                           uint8_t type);

// Queues one publish for every TLS client; 0.
int mqtts_publish(const char* topic, const char* msg, uint32_t msgl, uint8_t retain, uint8_t qos);
