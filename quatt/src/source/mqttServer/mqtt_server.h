// The gateway's own MQTT broker: its record, its start and the publishers.
#pragma once
#include <cstdint>

// Record of the gateway's own MQTT server.
struct mqtt_server_publict_t {
    char clientSubTopic[128];  // reply topic "/<sn>/client/reciver/"
    uint8_t clientTopicLen;
    char serverSubTopic[128];  // command topic "/<sn>/server/publish/"
    uint8_t serverSubicLen;
    char clientNoSnSubTopic[128];  // "/client/reciver/"
    uint8_t clientNoSnTopicLen;
    int serverSockFd;
};
extern mqtt_server_publict_t mqtt_server_public;

// Starts the broker on port with the reply and command topics; 0 or -1.
int mqtt_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                     uint8_t serverTopicLen);
// One QoS 0 PUBLISH to one client; the send result.
int mqtt_publish_with_qos(int sockfd, const char* topic, const char* msg, int msgl);
// Sends the gateway information to clients that connected without a login (every 10 s).
void clear_client_nopwd();
// Broadcast to every subscribed client; -1 when no client is connected, else 1.
int mqtt_publish(const char* topic, const char* msg, int msgl, int retain, int qos);
