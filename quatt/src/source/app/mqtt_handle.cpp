// MQTT command dispatcher of the four-channel gateway (see mqtt_handle.h).
#include "app/mqtt_handle.h"
#include "app/mqtt_automation_cmd.h"
#include "app/mqtt_bacnet_cmd.h"
#include "app/mqtt_export_cmd.h"
#include "app/mqtt_peripheral_cmd.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <utility>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "emergency/emergency.h"
#include "encrypt/encrypt.h"
#include "mqttServer/mqtt_report.h"
#include "ota/ota.h"
#include "udp/udp.h"
#include "platform/text.h"
#include "platform/owners.h"

namespace {

// The position of a name is its command code, which route and the handlers compare with fixed
// numbers. A name inserted in the middle shifts all later codes; new ones go at the end, together
// with MQTT_CMD_COUNT. A count larger than the list would leave null entries, which getMqttCmdType
// cannot turn into keys.
const char* const mqttCmdType[MQTT_CMD_COUNT] = {
    "addGwToProject", "searchDev", "delDev", "readDev", "writeDev", "getDevParam", "setDevParam", "setDevName",
    "addGroup", "delGroup", "getGroup", "readGroup", "writeGroup", "setGroupName", "addScene", "delScene",
    "getScene", "readScene", "writeScene", "setSceneName", "clearDaliGroupAndScene", "addSensorObj",
    "delSensorObj", "delSensorCondition", "readSensor", "delSensor", "setSensorOnOff", "getSensorOnOff",
    "viewSensorPercent", "setSensorArgv", "getSensorArgv", "addPanelObj", "delPanelObj", "readPanel",
    "setPanelArg", "getPanelArg", "createAutomation", "delAutomateById", "setAutomateName", "setAutomate",
    "getAutomate", "readAutomate", "addBiorhythm", "deleteBiorhythm", "updateBiorhythm", "getBiorhythm",
    "writeBiorhythm", "writeBiorhythmNode", "getEnergy", "getVersion", "otaUpgrade", "otaLocalUpgrade",
    "setGatewayName", "createDummyDev", "updateAreaName", "updateTimeZone", "getTimeZone", "setGwIpInfor",
    "getGwIpInfor", "addOneClickExe", "getOneClickExe", "readOneClickExe", "deleteOneClickExe",
    "enableOneClickExe", "setOneClickExeName", "setRfChannel", "getRfChannel", "deleteRfChannel", "identifyDev",
    "restartGateway", "resetGateway", "RS485Test", "RS485Report", "LoraWanReadReg", "LoraWanSend",
    "LoraWanReport", "rtcReadId", "setRtcTime", "readRtcTime", "readRtcBatVol", "canSend", "canReport", "nfcRead",
    "nfcWrite", "bacnetConfigure", "getBacnetConfigure", "getBacnetBaseAddr", "exportBacnetData",
    "exportGatewayData", "importGatewayData", "downGatewayLog", "setEmergency", "getEmergencyPramers",
    "getEmergencyFailure", "addEmergencyGroup", "getEmergencyGroup", "getEmergencyGroupInfor",
    "setEmergencyTestPlan", "deleteEmergencyTestPlan", "getEmergencyTestPlan", "getEmergencyTestPlanData",
    "setGatewayPoll", "getGatewayPoll", "setGatewayEnergyGather", "getGatewayEnergyGather",
};


// A fixed-size text field of a shared record, never read past its end.
template <size_t N>
std::string field_text(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// Prints a reply formatted and sends it to the requester; false when it could not be printed.
bool send_reply(int client, cJSON* reply, int type) {
    // The reply tree remains the caller's; only the printed text is freed here.
    char* out = cJSON_Print(reply);
    if (!out) return false;
    sendMQTTdata(client, out, static_cast<int>(strlen(out)), type);
    cJSON_free(out);
    return true;
}

// The request as the inline commands see it.
struct request_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;  // the "msgId" item when it is a string
    // An empty string when msgIdJson is null, so it can be printed without a check.
    const char* msgid;
    const char* gwSn;
    int type;
};

void cmd_get_version(const request_t& rq) {
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "getVersionRes");
    if (rq.msgIdJson) cJSON_AddStringToObject(reply.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(reply.get(), "gwSn", field_text(board_common_infor.boardSn).c_str());
    // The object belongs to the reply as soon as it is added and is freed with it, so it needs no
    // owner of its own.
    cJSON* data = cJSON_AddObjectToObject(reply.get(), "data");
    if (!data) return;
    std::string sw = field_text(board_common_infor.cpu_s_ver), fw = field_text(board_common_infor.mcu_s_ver);
    LOG_DEBUG("cpuVersion:%s", sw.c_str());
    LOG_DEBUG("mcu_s_ver:%s", fw.c_str());
    cJSON_AddStringToObject(data, "swVersion", sw.c_str());
    cJSON_AddStringToObject(data, "fwVersion", fw.c_str());
    send_reply(rq.client, reply.get(), rq.type);
}

// Gateway and system commands (0, 49-58, 69-70, 101-104).
void gateway_cmd(const request_t& rq, int code) {
    // Only the version request is answered in this file; the other codes pass on unchanged.
    switch (code) {
    case E_CMD_GET_VERSION:
        cmd_get_version(rq);
        break;
    default:
        mqtt_handle_gateway_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, static_cast<uint8_t>(rq.type),
                                code);
        break;
    }
}

// Automation rules, energy and one-click sequences (36-41, 48, 59-64).
void automation_cmd(const request_t& rq, int code) {
    mqtt_handle_automation_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, static_cast<uint8_t>(rq.type), code);
}

// The first matching range wins, and a code that matches none is dropped without an answer. The
// handlers' results are ignored, since each sends its own replies. The limits are positions in
// mqttCmdType: "addScene" is 14, the first of the scene range 14 to 20.
void route(const request_t& rq, int code) {
    const uint8_t t = static_cast<uint8_t>(rq.type);
    if (code == 0 || (code >= 49 && code <= 58) || code == 69 || code == 70 || (code >= 101 && code <= 104))
        gateway_cmd(rq, code);
    else if (code >= 1 && code <= 7)
        mqtt_handle_device_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, t, code);
    else if (code >= 8 && code <= 13)
        mqtt_handle_group_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, t, code);
    else if (code >= 14 && code <= 20)
        mqtt_handle_scene_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, t, code);
    else if (code >= 21 && code <= 30)
        mqtt_handle_sensor_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, t, code);
    else if (code >= 31 && code <= 35)
        mqtt_handle_panel_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, rq.gwSn, t, code);
    else if ((code >= 36 && code <= 41) || code == 48 || (code >= 59 && code <= 64))
        automation_cmd(rq, code);
    else if (code >= 42 && code <= 47)
        mqtt_handle_biorhythm_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, t, code);
    else if (code == 72 || code == 74 || code == 75 || code == 81)
        return;  // names of the gateway's own reports: nothing to do, nothing to send
    else if (code >= E_CMD_EXPORT_GATEWAY_DATA && code <= E_CMD_DOWN_GATEWAY_LOG)
        mqtt_handle_export_cmd(rq.client, rq.msgIdJson, rq.msgid, t, code);
    else if (code >= E_CMD_BACNET_CONFIGURE && code <= E_CMD_EXPORT_BACNET_DATA)
        mqtt_handle_bacnet_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, t, code);
    else if (mqtt_is_peripheral_cmd(code))
        mqtt_handle_peripheral_cmd(rq.client, rq.root, rq.msgIdJson, rq.msgid, t, code);
    else if (code >= 91 && code <= 100)
        mqtt_handle_emergency_cmd(rq.client, rq.root, rq.msgid, rq.type, code);
}

constexpr const char* kDecryptFn = "mqtt_decrypt_hex_to_buffer";

// AES-128-CTR under key A and IV A of the field encryption; the plaintext length or -1.
int mqtt_field_decrypt(const unsigned char* in, int len, unsigned char* out, int out_size) {
    // Without a key nothing is decrypted. The signature is the one ota_piece_decode expects of its
    // callback, and the result length equals the input length, as CTR adds no padding.
    unsigned char key[16], iv[16];
    if (udp_field_key_a(key, iv) != 0) return -1;
    return decrypt(in, len, key, iv, out, out_size);
}

// A payload that is not JSON is noted once per connection (by length only: it may hold anything),
// so a misconfigured client leaves a trace without flooding the log.
void note_not_json(int client, int type, const char* text) {
    constexpr size_t kRemembered = 1024;  // connection numbers are never reused: forget the oldest
    // Shared by all callers, hence the lock. It covers only the set and is released before the log
    // line is written.
    static std::mutex mu;
    static std::set<std::pair<int, int>> noted;
    {
        std::lock_guard<std::mutex> lk(mu);
        // The set is ordered by type and then connection number, so begin() is the lowest number
        // of the lowest type. Dropping it before the insert keeps the set at 1024 entries or
        // fewer.
        if (noted.size() >= kRemembered) noted.erase(noted.begin());
        if (!noted.insert({type, client}).second) return;
    }
    FLOG(HISTORY_TYPE_INFO, "mqtt payload not JSON fd:%d,len:%d", client, text ? static_cast<int>(strlen(text)) : 0);
}

}  // namespace

int getMqttCmdType(const char* name) {
    // MQTT_CMD_COUNT is the answer for "no such command"; callers test for a code below it.
    if (!name) return MQTT_CMD_COUNT;
    // Made once; a name listed twice keeps its first code, as a search from the start would.
    static const std::unordered_map<std::string_view, int> index = [] {
        std::unordered_map<std::string_view, int> m;
        // emplace leaves an existing key alone, which is what keeps the first code of a repeated
        // name. The keys only point at the table's literals, which live as long as the program.
        for (int i = 0; i < MQTT_CMD_COUNT; ++i) m.emplace(mqttCmdType[i], i);
        return m;
    }();
    // The match is exact, including upper and lower case.
    const auto it = index.find(name);
    return it == index.end() ? MQTT_CMD_COUNT : it->second;
}

// The reverse of getMqttCmdType. Its "unknown" value MQTT_CMD_COUNT is out of range here and gives
// null.
const char* mqttCmdName(int code) { return code >= 0 && code < MQTT_CMD_COUNT ? mqttCmdType[code] : nullptr; }

int MqttMessageHandle(int client, const char* text, int type) {
    // Marks what follows as controlled by MQTT. Every return path puts the former source back, and
    // the number returned comes from that call, so it does not tell whether the command succeeded.
    uint8_t previous = dali_control_source_set(DALI_CONTROL_SOURCE_MQTT);
    // Checked before parsing: while the MCU is being updated no command is looked at, and the
    // sender only learns that the gateway is busy.
    if (uart_mcu_ota_is_active()) {
        mcu_update_report_busy(client, type);
        return dali_control_source_set(previous);
    }
    cjson_ptr root(text ? cJSON_Parse(text) : nullptr);
    if (!root) {
        note_not_json(client, type, text);
        return dali_control_source_set(previous);
    }

    // Holds 32 characters and the terminator; a longer serial is cut.
    char gwSn[33] = {};
    const cJSON* sn = cJSON_GetObjectItem(root.get(), "gwSn");
    if (cJSON_IsString(sn) && sn->valuestring) snprintf(gwSn, sizeof gwSn, "%s", sn->valuestring);
    // text cannot be null here, because a null text gives no root and has already returned.
    if (function_infor.enable_mqtt_handle.load()) {
        std::string line = std::string("mqtt recv:") + text + "\n";
        console_text(line.data(), line.size());
    }

    // From here to the matching reset below there is no return. A new early exit in between would
    // have to clear this flag and call mqtt_cmd_status_end as well.
    gDaliCmdFlagObj.mqttContrlFlag = 1;
    mqtt_cmd_status_begin();
    const cJSON* cmd = cJSON_GetObjectItem(root.get(), "cmd");
    if (cJSON_IsString(cmd) && cmd->valuestring) {
        LOG_DEBUG("cmd:%s", cmd->valuestring);
        int code = getMqttCmdType(cmd->valuestring);
        LOG_DEBUG("cmdType:%d", code);
        // This buffer and the JSON tree end with the call, so a handler that answers later must
        // keep its own copy, as the bus search does in bus_cmd_t. Ids beyond 127 characters are
        // cut.
        char msgid[128] = {};
        cJSON* msgIdJson = cJSON_GetObjectItem(root.get(), "msgId");
        if (!cJSON_IsString(msgIdJson) || !msgIdJson->valuestring)
            msgIdJson = nullptr;
        else
            snprintf(msgid, sizeof msgid, "%s", msgIdJson->valuestring);
        // Set before routing, so that it already describes this client when a handler runs.
        mqtt_cmd_status.mqttisTls = type ? 1 : 0;
        if (code < MQTT_CMD_COUNT) {
            request_t rq{client, root.get(), msgIdJson, msgid, gwSn, type};
            route(rq, code);
        } else {
            // The name comes from the client, so at most 64 characters of it enter the log.
            FLOG(HISTORY_TYPE_MQTT_SERVER, "unknown cmd:%.64s", cmd->valuestring);
        }
    }
    LOG_DEBUG("[%s]  end....", "MqttMessageHandle");
    mqtt_cmd_status_end();
    gDaliCmdFlagObj.mqttContrlFlag = 0;
    root.reset();
    return dali_control_source_set(previous);
}

char* mqtt_dup_json_string_limited(const cJSON* object, const char* key, size_t max_len) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // A missing key and a value of another kind both give null, so the caller cannot tell them
    // apart.
    if (!cJSON_IsString(item)) return nullptr;
    return safe_strdup_limited(item->valuestring, max_len);
}

int mqtt_ota_uint(const cJSON* object, const char* key, uint32_t maximum, uint32_t* out, int required) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // A missing value sets the output to 0 and is an error only when required. A value that is
    // present but wrong is refused even when optional, and then the output keeps its old content.
    if (!item) {
        if (out) *out = 0;
        return required ? -1 : 0;
    }
    if (!cJSON_IsNumber(item)) return -1;
    double v = item->valuedouble;
    // Infinity, negatives, values above maximum and fractions such as 1.5 are refused, not
    // rounded, so the cast below is exact.
    if (!std::isfinite(v) || v < 0 || v > static_cast<double>(maximum) || v != std::floor(v)) return -1;
    if (out) *out = static_cast<uint32_t>(v);
    return 0;
}

int mqtt_ota_piece_decode(const char* hex, size_t max_hex, size_t max_bytes, std::vector<uint8_t>* out) {
    // Supplies the field decryption as the callback; both size limits are the caller's.
    return ota_piece_decode(hex, max_hex, max_bytes, mqtt_field_decrypt, out);
}

char* mqtt_dup_json_ipv4(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsString(item) || !is_valid_ipv4_string(item->valuestring)) return nullptr;
    return safe_strdup_limited(item->valuestring, 15);
}

int mqtt_decrypt_hex_to_buffer(const char* hex, char* dst, size_t dst_size, const char* label) {
    const char* who = label ? label : "";
    // Looks one character past the limit of 512: longer input shows up as 513 and is refused
    // without being scanned to its end.
    size_t n = hex ? strnlen(hex, 513) : 0;
    if (!hex || !dst || n == 0 || n > 512 || (n % 2) != 0) {
        // Logs the label and the length, never the data itself.
        FLOG(HISTORY_TYPE_MQTT_SERVER, "[%s] invalid hex data:%s,len:%d", kDecryptFn, who, static_cast<int>(n));
        return -1;
    }
    // Exactly the 512 digits allowed above, two to a byte.
    unsigned char bytes[256];
    for (size_t i = 0; i < n / 2; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "[%s] invalid hex data:%s,len:%d", kDecryptFn, who, static_cast<int>(n));
            return -1;
        }
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    unsigned char plain[257];
    int plen = mqtt_field_decrypt(bytes, static_cast<int>(n / 2), plain, sizeof plain);
    // A failed decryption arrives here as -1 and is logged the same way. The text must be shorter
    // than dst_size to leave room for the terminator: a buffer of 16 takes 15 bytes, one of 0
    // takes nothing. As the length does not change in decryption, 510 digits is the most that can
    // pass.
    if (plen < 0 || plen > 255 || static_cast<size_t>(plen) >= dst_size) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "[%s] decrypted data too long:%s,len:%d,dstLen:%d", kDecryptFn, who, plen,
             static_cast<int>(dst_size));
        return -1;
    }
    // dst is written only on success; after an error it still holds what the caller put there.
    memcpy(dst, plain, static_cast<size_t>(plen));
    dst[plen] = 0;
    return 0;
}
