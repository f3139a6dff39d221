// JSON command chain of the single-bus program and the reply functions every command family uses.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Deferred acknowledgements: the commands whose reply waits until the bus is quiet.
enum mqtt_cmd_pending_e : uint16_t {
    mqttCmdConfigDevice = 0x001,
    mqttCmdAddGroup = 0x002,
    mqttCmdAddScene = 0x004,
    mqttCmdDelGroup = 0x008,
    mqttCmdDelGroupDevice = 0x010,
    mqttCmdDelScene = 0x020,
    mqttCmdDelSceneDevice = 0x040,
    mqttCmdAddPanel = 0x080,
    mqttCmdDeletePanel = 0x100,
    mqttSensorHandle = 0x200,
    mqttCmdGetdevParamer = 0x400,
};
// Any of these pending makes the bus count as busy.
constexpr uint16_t MQTT_CMD_BUS_BUSY_MASK = 0x7F;

// The pending bits and the requester of the last stored command.
struct mqtt_cmd_status_t {
    uint16_t pending;
    int ClientFd;
    uint16_t channel;
    int grp_scene_value;
    char msgid[64];
};
extern mqtt_cmd_status_t mqtt_cmd_status;

// Marks one bit pending with its own requester (client, message id, channel, group or scene id)
// and restarts the bus-quiet count. Each bit keeps its requester, so two commands from different
// clients are each answered to their own client with their own id.
void mqtt_cmd_status_store(uint16_t bit, int ClientFd, const char* msgid, uint16_t channel, int value);
uint16_t mqtt_cmd_status_pending();
// Clears one pending bit; true and its requester in out when it was set.
bool mqtt_cmd_status_take(uint16_t bit, mqtt_cmd_status_t* out);
// Refuses a command that must wait: the search reply while an MQTT bus search runs, else the busy
// reply while a pending command of mask holds the bus. True when it answered.
bool mqtt_cmd_refused_busy(int fd, const char* msgid, uint16_t mask);

// One payload (NUL-terminated) from a local client (its broker client number) or the cloud (0).
void MqttMessageHandle(int ClientFd, const char* RevJsonData);

int sendMQTTdata(int fd, const char* data, int len);
void mqtt_send_simple_ack(int ClientFd, const char* cmd, const char* msgid, int ack);
void sendBusBusyData(int clientFd, const char* msgid);
void send_mqtt_bak_data(mqtt_cmd_status_t status, const char* cmd, uint8_t type, bool ok = true);

int mqtt_json_is_true(const cJSON* item);
int mqtt_json_number_value(const cJSON* item, int def);
uint8_t mqtt_get_bool_item(const cJSON* obj, const char* name, uint8_t def);
void mqtt_copy_text(char* dst, size_t size, const char* src);

// A command family: nonzero when the name was one of its commands (then run and answered).
using mqtt_family_t = uint8_t (*)(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                                  const char* cmd);
