// JSON command chain of the single-bus program (see mqtt_handle.h).
#include "app/mqtt_handle.h"
#include "app/mqtt_search_cmd.h"

#include "app/mqtt_group_cmd.h"
#include "app/mqtt_scene_cmd.h"
#include "app/mqtt_sensor_cmd.h"
#include "app/mqtt_biorhythm_cmd.h"
#include "app/mqtt_panel_cmd.h"
#include "app/mqtt_system_cmd.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/mqtt_device_cmd.h"
#include "app/mqtt_automation_cmd.h"
#include "app/mqtt_energy_cmd.h"
#include "app/mqtt_gateway_cmd.h"
#include "app/mqtt_one_click_cmd.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "emergency/emergency.h"
#include "dali/dali_cmd.h"
#include "device/device_search.h"
#include "mqttClient/mqtt_client.h"
#include "mqttServer/mqtt_server.h"
#include "ota/ota.h"
#include "platform/number.h"
#include "platform/owners.h"

// Takes one JSON command text, reads its name, message id and gateway serial, and passes it to the
// first command family that accepts the name; the reply builders further down send their answers
// through sendMQTTdata. A command whose reply has to wait is parked as one pending bit plus its
// requester: mqtt_cmd_status_store sets the bit, mqtt_cmd_refused_busy tests the bits of a mask,
// and mqtt_cmd_status_take clears the bit and hands back the client to answer. The functions here
// touch the pending word and the slots under cmd_status_mutex.
mqtt_cmd_status_t mqtt_cmd_status{};

namespace {

// Requester of each pending bit; the command threads and the main loop share them.
std::mutex cmd_status_mutex;
struct pending_slot_t {
    bool valid;
    mqtt_cmd_status_t requester;
};
// Indexed by bit position, so bit 0x008 uses slot 3. A slot holds one requester: storing the same
// bit again before it is taken replaces the earlier one.
pending_slot_t pending_slots[16];

// Needs exactly one set bit: 0x040 gives 6, while 0 or a mix such as 0x003 matches no shift and
// gives -1, on which the callers do nothing.
int bit_index(uint16_t bit) {
    for (int i = 0; i < 16; ++i)
        if (bit == (1u << i)) return i;
    return -1;
}

bool one_of(const char* cmd, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(cmd, n) == 0) return true;
    return false;
}

// The chain in its order; each block is asked in turn and the first that takes the name ends it.
void run_chain(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn, const char* cmd) {
    // The system names in the table below do not include this one, so without this branch the
    // command would end unanswered.
    if (std::strcmp(cmd, "addGwToProject") == 0) {
        mqtt_handle_system_cmd(fd, root, msgIdItem, msgid, gwSn, cmd);
        return;
    }
    if (one_of(cmd, {"setEmergency", "getEmergencyPramers", "getEmergencyFailure", "addEmergencyGroup",
                     "getEmergencyGroup", "getEmergencyGroupInfor", "setEmergencyTestPlan",
                     "deleteEmergencyTestPlan", "getEmergencyTestPlan", "getEmergencyTestPlanData"})) {
        mqtt_handle_emergency_cmd(fd, root, msgIdItem, msgid, gwSn, cmd);
        return;
    }
    if (std::strcmp(cmd, "searchDev") == 0) {
        mqtt_search_dev_cmd(fd, root, msgIdItem, msgid, gwSn, cmd);
        return;
    }
    static const mqtt_family_t device_family = mqtt_handle_device_cmd;
    static const mqtt_family_t group_family = mqtt_handle_group_cmd;
    static const mqtt_family_t scene_family = mqtt_handle_scene_cmd;
    if (one_of(cmd, {"searchDev", "delDev", "readDev", "writeDev", "getDevParam", "setDevParam", "setDevName"}) &&
        device_family(fd, root, msgIdItem, msgid, gwSn, cmd))
        return;
    // The family's result counts too: when it returns 0 the name falls through to the blocks below
    // instead of ending the chain.
    if (one_of(cmd, {"addGroup", "delGroup", "getGroup", "readGroup", "writeGroup", "setGroupName"}) &&
        group_family(fd, root, msgIdItem, msgid, gwSn, cmd))
        return;
    if (one_of(cmd, {"addScene", "delScene", "getScene", "readScene", "writeScene", "setSceneName"}) &&
        scene_family(fd, root, msgIdItem, msgid, gwSn, cmd))
        return;
    if (one_of(cmd, {"addSensorObj", "delSensorObj", "delSensorCondition", "readSensor", "delSensor",
                     "setSensorOnOff", "getSensorOnOff", "viewSensorPercent", "setSensorArgv", "getSensorArgv"})) {
        mqtt_handle_sensor_cmd(fd, root, msgIdItem, msgid, gwSn, cmd);
        return;
    }
    // Panels, automation, circadian, energy, gateway and one-click families, then the system block.
    static const struct {
        // An initializer_list does not own its strings. It stays valid here because the table is
        // static and the arrays behind the lists live as long as it does; filling such a table by
        // assignment at run time would leave dangling lists.
        std::initializer_list<const char*> names;
        mqtt_family_t family;
    } later[] = {
        {{"addPanelObj", "delPanelObj", "readPanel", "setPanelArg", "getPanelArg"}, mqtt_handle_panel_cmd},
        {{"createAutomation", "delAutomateById", "setAutomateName", "setAutomate", "getAutomate", "readAutomate"},
         mqtt_handle_automation_cmd},
        {{"addBiorhythm", "deleteBiorhythm", "updateBiorhythm", "getBiorhythm", "writeBiorhythm",
          "writeBiorhythmNode"},
         mqtt_biorhythm_family},
        {{"getEnergy"}, mqtt_handle_energy_cmd},
        {{"setGatewayEnergyGather", "getGatewayEnergyGather", "otaUpgrade", "otaLocalUpgrade", "setGatewayName",
          "createDummyDev", "updateTimeZone", "getTimeZone", "setGwIpInfor", "getGwIpInfor", "setGatewayPoll",
          "getGatewayPoll", "getVersion"},
         mqtt_handle_gateway_cmd},
        {{"addOneClickExe", "getOneClickExe", "readOneClickExe", "deleteOneClickExe", "enableOneClickExe",
          "setOneClickExeName"},
         mqtt_handle_one_click_cmd},
        {{"setRfChannel", "getRfChannel", "deleteRfChannel", "identifyDev", "restartGateway", "resetGateway",
          "clearDaliGroupAndScene", "downGatewayLog", "downloadGatewayLog", "exportGatewayData",
          "importGatewayData"},
         mqtt_handle_system_cmd},
    };
    // A name that no entry lists leaves the loop without a reply.
    for (const auto& f : later)
        if (one_of(cmd, f.names) && f.family(fd, root, msgIdItem, msgid, gwSn, cmd)) return;
}

// Frees the printed text but leaves obj to the caller. The result is -1 when printing fails,
// otherwise that of sendMQTTdata.
int send_json(int fd, cJSON* obj) {
    char* text = cJSON_Print(obj);
    if (!text) return -1;
    int r = sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
    return r;
}

}  // namespace

// Runs the command on the calling thread. The parsed tree is freed on return, so a family must
// copy whatever it keeps for a deferred reply.
void MqttMessageHandle(int ClientFd, const char* RevJsonData) {
    // While this flag is set no payload is even parsed. The reply goes to the client and message
    // id kept in ota_g, not to the sender of this payload.
    if (gDaliCmdFlagObj.upgradeMcuFlag.load()) {
        cjson_ptr o(cJSON_CreateObject());
        if (!o) return;
        cJSON_AddStringToObject(o.get(), "cmd", "otaUpgradeRes");
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        cJSON_AddStringToObject(o.get(), "msgId", ota_g.msgid);
        cJSON_AddStringToObject(o.get(), "otaFileName", ota_g.fileName);
        cJSON_AddStringToObject(o.get(), "version", ota_g.version);
        cJSON_AddStringToObject(o.get(), "ack", "UPDATING");
        send_json(ota_g.mqttClientFd, o.get());
        return;
    }
    if (!RevJsonData) return;
    cjson_ptr root(cJSON_Parse(RevJsonData));
    if (!root || !cJSON_IsObject(root.get())) return;
    // Room for 17 characters; a longer serial is cut, and a missing or non-text one leaves the
    // buffer empty.
    char gwSn[18] = {};
    const cJSON* sn = cJSON_GetObjectItem(root.get(), "gwSn");
    if (cJSON_IsString(sn)) mqtt_copy_text(gwSn, sizeof gwSn, sn->valuestring);
    // Stays raised while the command runs. An early return added after this point has to lower it
    // again, as the one below does.
    gDaliCmdFlagObj.mqttContrlFlag.store(1);
    if (function_infor.enable_mqtt_contrl_flag.load()) printf("mqtt recv:%s\n", RevJsonData);
    const cJSON* cmd = cJSON_GetObjectItem(root.get(), "cmd");
    if (!cJSON_IsString(cmd) || !cmd->valuestring) {
        gDaliCmdFlagObj.mqttContrlFlag.store(0);
        return;
    }
    char msgid[256] = {};
    cJSON* msgIdItem = cJSON_GetObjectItem(root.get(), "msgId");
    // A "msgId" that is not text counts as absent: the families then get a null item and an empty
    // msgid.
    if (cJSON_IsString(msgIdItem)) mqtt_copy_text(msgid, sizeof msgid, msgIdItem->valuestring);
    else msgIdItem = nullptr;
    run_chain(ClientFd, root.get(), msgIdItem, msgid, gwSn, cmd->valuestring);
    gDaliCmdFlagObj.mqttContrlFlag.store(0);
}

// Publishes the same payload twice when the MQTT client has a handle: through that client, then
// through the local broker to fd. The result speaks for the local send only.
int sendMQTTdata(int fd, const char* data, int len) {
    if (!data || len < 0) return -1;
    if (mqtt_client_public.handle) mqtt_client_publish(mqtt_client_public.handle, mqtt_client_public.pushTopic, data, len, 1);
    return mqtt_publish_with_qos(fd, mqtt_server_public.clientSubTopic, data, len, 0, 0);
}

// A null msgid leaves the member out, whereas sendBusBusyData sends an empty text in that case.
// Any nonzero ack becomes JSON true.
void mqtt_send_simple_ack(int ClientFd, const char* cmd, const char* msgid, int ack) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", cmd ? cmd : "");
    if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(o.get(), "ack", ack != 0);
    send_json(ClientFd, o.get());
}

void sendBusBusyData(int clientFd, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "statusBus");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(o.get(), "value", true);
    send_json(clientFd, o.get());
}

void send_mqtt_bak_data(mqtt_cmd_status_t status, const char* cmd, uint8_t type, bool ok) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    // status is a by-value copy, so the terminator can be forced here without touching the
    // caller's record; cJSON would otherwise read past an unterminated array.
    status.msgid[sizeof status.msgid - 1] = 0;
    cJSON_AddStringToObject(o.get(), "cmd", cmd ? cmd : "");
    cJSON_AddStringToObject(o.get(), "msgId", status.msgid);
    cJSON_AddNumberToObject(o.get(), "channel", status.channel);
    // One field serves both ids and type decides its name; with a type other than 1 or 2 the reply
    // carries neither.
    if (type == 1) cJSON_AddNumberToObject(o.get(), "groupId", status.grp_scene_value);
    if (type == 2) cJSON_AddNumberToObject(o.get(), "sceneId", status.grp_scene_value);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    send_json(status.ClientFd, o.get());
}

int mqtt_json_is_true(const cJSON* item) { return item && cJSON_IsTrue(item) ? 1 : 0; }

int mqtt_json_number_value(const cJSON* item, int def) {
    long long v = 0;
    if (!json_int_in(item, INT_MIN, INT_MAX, &v)) return def;  // out of range: as if absent
    return static_cast<int>(v);
}

// def stands in for a missing member only. A member that is present but not JSON true, such as the
// number 1, gives 0 whatever def is.
uint8_t mqtt_get_bool_item(const cJSON* obj, const char* name, uint8_t def) {
    const cJSON* it = obj && name ? cJSON_GetObjectItem(obj, name) : nullptr;
    if (!it) return def;
    return cJSON_IsTrue(it) ? 1 : 0;
}

// A null src gives an empty string, and a longer text is cut at size - 1 bytes, which can split a
// multi-byte character. src must not point into dst, which is emptied first.
void mqtt_copy_text(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return;
    dst[0] = 0;
    if (src) {
        std::strncpy(dst, src, size - 1);
        dst[size - 1] = 0;
    }
}

void mqtt_cmd_status_store(uint16_t bit, int ClientFd, const char* msgid, uint16_t channel, int value) {
    const int i = bit_index(bit);
    if (i < 0) return;
    std::lock_guard<std::mutex> lk(cmd_status_mutex);
    mqtt_cmd_status_t r{};
    r.ClientFd = ClientFd;
    r.channel = channel;
    r.grp_scene_value = value;
    mqtt_copy_text(r.msgid, sizeof r.msgid, msgid);
    pending_slots[i] = {true, r};
    // Saved before the record is replaced, because r carries no pending bits: with 0x002 waiting
    // and 0x004 stored the word becomes 0x006 instead of losing the first command.
    const uint16_t pending = static_cast<uint16_t>(mqtt_cmd_status.pending | bit);
    mqtt_cmd_status = r;
    mqtt_cmd_status.pending = pending;
    // Reset under the lock, so another thread can see the new bit only after the count has
    // restarted.
    busTimeCount.store(0);
}

uint16_t mqtt_cmd_status_pending() {
    std::lock_guard<std::mutex> lk(cmd_status_mutex);
    return mqtt_cmd_status.pending;
}

// A false result reserves nothing; the bus counts as taken only once mqtt_cmd_status_store has set
// a bit.
bool mqtt_cmd_refused_busy(int fd, const char* msgid, uint16_t mask) {
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(fd, msgid);
        return true;
    }
    // Bits outside mask do not refuse: with MQTT_CMD_BUS_BUSY_MASK (0x7F) a pending
    // mqttCmdAddPanel (0x080) lets the command pass.
    if (mqtt_cmd_status_pending() & mask) {
        sendBusBusyData(fd, msgid);
        return true;
    }
    return false;
}

bool mqtt_cmd_status_take(uint16_t bit, mqtt_cmd_status_t* out) {
    const int i = bit_index(bit);
    if (i < 0) return false;
    // Test, clear and copy share one lock, so when two threads take the same bit only one gets
    // true and the reply is not sent twice.
    std::lock_guard<std::mutex> lk(cmd_status_mutex);
    if (!(mqtt_cmd_status.pending & bit)) return false;
    mqtt_cmd_status.pending = static_cast<uint16_t>(mqtt_cmd_status.pending & ~bit);
    // A bit set without a stored requester goes to the record's last requester.
    if (out) *out = pending_slots[i].valid ? pending_slots[i].requester : mqtt_cmd_status;
    pending_slots[i].valid = false;
    return true;
}
