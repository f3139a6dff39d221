// Cloud MQTT client of the single-bus program: its settings record, the settings file
// "/ClientMqttInfor.json" and the start and stop of the connection.
#pragma once
#include <cstdint>

struct mqtt_client_public_t {
    uint8_t flag;            // 1 when a complete set of settings was taken
    char username[64];       // broker login, in clear after deciphering
    char passwd[64];
    char serverAddr[128];    // host:port ("tcp://" optional)
    char pushTopic[128];     // "/" serial "/client/reciver/" once the client runs
    char clientId[128];
    void* handle;            // the running client, or none
    char port[10];           // kept in the settings file; the connection uses serverAddr's port
};
extern mqtt_client_public_t mqtt_client_public;

int mqtt_client_publish(void* handle, const char* topic, const char* message, int length, int qos);
// Writes the settings file (read and write for the owner only); 0, or -1 when the text cannot be
// built. A file that cannot be opened is skipped (0).
int mqtt_infor_write(mqtt_client_public_t infor);
// Starts the client from mqtt_client_public in the background; always 0 (a failure leaves
// handle none).
int mqtt_client_init();
// Disconnects and destroys a running client.
void mqtt_destroy(void* handle);
// Start-up: reopens the connection from "/ClientMqttInfor.json" when that file holds a broker
// address (in the background; the program does not wait for the broker).
void mqtt_infor_init();
