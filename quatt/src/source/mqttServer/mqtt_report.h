// Replies and reports of the MQTT side: the one-call reply sender, the device report records
// queued for the main loop, the online/offline report, the bus-busy answer and the deferred
// acknowledgements of commands whose outcome is known only once the MCU queue has drained.
#pragma once
#include <atomic>
#include <cstdint>

struct device_infor_class;

// Pending-reply bits. Each is set while at least one request of its kind waits; the requests
// themselves (client, transport, channel, value, msgId, outcome) are kept one by one, so a later
// command never takes over an earlier one's reply.
struct mqtt_cmd_status_t {
    std::atomic<uint8_t> mqttCmdConfigDevice{0};
    std::atomic<uint8_t> mqttCmdAddGroup{0};
    std::atomic<uint8_t> mqttCmdAddScene{0};
    std::atomic<uint8_t> mqttCmdDelGroup{0};
    std::atomic<uint8_t> mqttCmdDelGroupDevice{0};
    std::atomic<uint8_t> mqttCmdDelScene{0};
    std::atomic<uint8_t> mqttCmdDelSceneDevice{0};
    std::atomic<uint8_t> mqttCmdAddPanel{0};
    std::atomic<uint8_t> mqttCmdDeletePanel{0};
    std::atomic<uint8_t> mqttSensorHandle{0};
    std::atomic<uint8_t> mqttCmdGetdevParamer{0};
    std::atomic<uint8_t> mqttisTls{0};  // transport of the last command
};
extern mqtt_cmd_status_t mqtt_cmd_status;

// The kinds of deferred reply, in the order the route answers them.
enum mqtt_cmd_wait_e : uint8_t {
    MQTT_WAIT_CONFIG_DEVICE = 0,  // "setDevParamRes"
    MQTT_WAIT_ADD_GROUP,          // "addGroupRes" (group)
    MQTT_WAIT_DEL_GROUP,          // "delGroupRes" (group)
    MQTT_WAIT_DEL_GROUP_DEVICE,   // "delGroupDeviceRes" (group)
    MQTT_WAIT_ADD_SCENE,          // "addSceneRes" (scene)
    MQTT_WAIT_DEL_SCENE,          // "delSceneRes" (scene)
    MQTT_WAIT_DEL_SCENE_DEVICE,   // "delSceneDeviceRes" (scene)
    MQTT_WAIT_GETDEV_PARAMER,     // "clearDaliGroupAndSceneRes"
    MQTT_WAIT_KINDS
};

// One request waiting for (or given at once) its acknowledgement.
struct mqtt_cmd_pending_t {
    int ClientFd = 0;
    int transport = 0;  // 0 plain, 1 TLS
    uint16_t channel = 0;
    int grp_scene_value = 0;
    char msgid[64] = {};
    bool ok = true;
};

// Registers a deferred reply of that kind for the requester and sets its bit. Command handlers
// call it (and clear busTimeCount) in place of writing the record. ok = false already failed.
void mqtt_cmd_status_defer(mqtt_cmd_wait_e kind, int client, int transport, uint16_t channel, int value,
                           const char* msgid, bool ok = true);
// 1 while any of the seven bus-command replies waits (the "statusBus" gate).
int mqtt_cmd_status_busy();
// The transmit queue refused a frame of the command running on this thread: its deferred
// replies will say "ack" false.
void mqtt_cmd_status_note_refused();
// The dispatcher brackets each command with these; replies registered in between are held
// until the command has finished.
void mqtt_cmd_status_begin();
void mqtt_cmd_status_end();
// Main-loop route of deferred replies (every 3 s).
void mqtt_cmd_status_route();

// Builds and sends one acknowledgement: kind 0 none, 1 "groupId", 2 "sceneId".
void send_mqtt_bak_data(const mqtt_cmd_pending_t& status, const char* name, int kind);
// The requester record of an answer sent at once (a group or scene id in value).
mqtt_cmd_pending_t mqtt_cmd_answer(int client, int transport, uint16_t channel, int value, const char* msgid, bool ok);

// A reply to one client over the transport it asked by (TLS only while the TLS broker is on).
void sendMQTTdata(int client, const char* text, int len, int type);
// "statusBus": the command was refused because bus work is pending.
void sendBusBusyData(int client, const char* msgid, int type);
// One progress reply of a program update ("DOWNLOADING", "SUCCESS", ...), with the file name
// and version of the request.
void send_ota_progress(const char* stage, int progress, const char* msgid, int client);
// Reply to a refused or answered update request.
void mqtt_mcu_ota_reply(int client, const char* msgid, int local, uint32_t index, int accepted, int type);

// Queues one device report record for the main loop; 0 queued or skipped, -1 for an energy
// value that fails its check.
int mqttReportData(device_infor_class device_infor, uint8_t dpid, const uint8_t* dataBuf, uint8_t dataLen);
// The same from the identity fields alone.
int mqtt_report_record(uint16_t devType, uint16_t channel, uint8_t addr, uint8_t dpid, const uint8_t* dataBuf,
                       uint8_t dataLen);
// Publishes one online/offline report to every subscriber (plain and TLS).
void mqtt_report_onoffline(device_infor_class deviceInfor, uint8_t value);
// Its text, for a device of that identity; returns the length written (0 when it does not fit).
int mqtt_onoffline_text(char* buf, int size, uint16_t devType, uint8_t dt, uint8_t instanceValue, uint8_t instanceNo,
                        uint16_t channel, uint16_t addr, uint8_t online);
