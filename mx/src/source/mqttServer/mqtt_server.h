// Built-in MQTT broker and command replies of the single-bus program (what the runtime calls).
#pragma once
#include <cstdint>

struct mqtt_server_public_t {
    char clientNoSnSubTopic[64];
    int clientNoSnTopicLen;
};
extern mqtt_server_public_t mqtt_server_public;

// Starts the broker on the port; negative when the port cannot be bound.
int mqtt_server_init(int port, const char* topic, int topicLen, const char* cmdTopic, int cmdTopicLen);
int mqtt_publish_with_qos(int clientFd, const char* topic, const char* message, int length, int retain, int qos);
void clear_client_nopwd();
void mqtt_cmd_status_route();
int report_device_status_iot(uint8_t* buffer, uint8_t length);
