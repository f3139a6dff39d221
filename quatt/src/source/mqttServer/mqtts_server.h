// The gateway's TLS MQTT broker.
#pragma once
#include <cstdint>

int mqtts_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                      uint8_t serverTopicLen);
