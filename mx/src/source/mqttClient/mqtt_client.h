// Cloud MQTT client of the single-bus program (what the runtime calls).
#pragma once
#include <cstdint>

struct mqtt_client_public_t {
    void* handle;        // none while there is no connection
    char pushTopic[128];
    // Cloud-broker settings a discovery may carry (memory only, never logged).
    uint8_t flag;        // 1 once a broker address is set
    char username[64];
    char passwd[64];
    char serverAddr[128];
};
extern mqtt_client_public_t mqtt_client_public;

int mqtt_client_publish(void* handle, const char* topic, const char* message, int length, int qos);
