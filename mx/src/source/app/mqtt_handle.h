// JSON command chain of the single-bus program and the reply functions every command family uses.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Deferred acknowledgement: the requester of a command whose reply waits for the bus.
struct mqtt_cmd_status_t {
    uint8_t pending;
    int ClientFd;
    uint8_t channel;
    int grp_scene_value;
    char msgid[64];
};
extern mqtt_cmd_status_t mqtt_cmd_status;

// One payload (NUL-terminated) from a local client (its broker client number) or the cloud (0).
void MqttMessageHandle(int ClientFd, const char* RevJsonData);

int sendMQTTdata(int fd, const char* data, int len);
void mqtt_send_simple_ack(int ClientFd, const char* cmd, const char* msgid, int ack);
void sendBusBusyData(int clientFd, const char* msgid);
void send_mqtt_bak_data(mqtt_cmd_status_t status, const char* cmd, uint8_t type);

int mqtt_json_is_true(const cJSON* item);
int mqtt_json_number_value(const cJSON* item, int def);
uint8_t mqtt_get_bool_item(const cJSON* obj, const char* name, uint8_t def);
void mqtt_copy_text(char* dst, size_t size, const char* src);

// A command family: nonzero when the name was one of its commands (then run and answered).
using mqtt_family_t = uint8_t (*)(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                                  const char* cmd);
