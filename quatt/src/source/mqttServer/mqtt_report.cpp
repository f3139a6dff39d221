// Replies, device report records, online/offline reports and deferred acknowledgements
// (see mqtt_report.h).
#include "mqttServer/mqtt_report.h"
#include "ota/ota.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "platform/owners.h"

// Builds the JSON replies and binary report records of the MQTT side and picks plain or TLS
// transport for each reply. A command whose result depends on bus traffic registers a pending
// entry between mqtt_cmd_status_begin and mqtt_cmd_status_end; the end call seals it, and
// mqtt_cmd_status_route sends the acknowledgement once the UART frame flag is clear. The list and
// its bits change together under pending_mutex, while the running command's token and refusal
// count are thread-local. Device reports are checked, packed and handed to the frame queue;
// online/offline reports are published directly.
mqtt_cmd_status_t mqtt_cmd_status;

namespace {

struct pending_entry_t {
    mqtt_cmd_wait_e kind;
    mqtt_cmd_pending_t req;
    uint64_t token;  // command that registered it (0: none)
    bool sealed;     // that command has finished
};

std::mutex pending_mutex;
std::vector<pending_entry_t> pending;
// Starts at 1, which leaves 0 free to mean "no command".
std::atomic<uint64_t> next_token{1};
// Thread-local, so commands on two threads cannot fail each other's replies; begin, defer,
// note_refused and end of one command must therefore run on the same thread.
thread_local uint64_t tl_token = 0;
thread_local int tl_refused = 0;

struct wait_kind_t {
    const char* name;
    int kind;  // 0 none, 1 group, 2 scene
    std::atomic<uint8_t> mqtt_cmd_status_t::*bit;
};
// Indexed by mqtt_cmd_wait_e, so the rows must keep the enum's order; a swapped row would send the
// wrong reply name and set the wrong bit.
const wait_kind_t kWait[MQTT_WAIT_KINDS] = {
    {"setDevParamRes", 0, &mqtt_cmd_status_t::mqttCmdConfigDevice},
    {"addGroupRes", 1, &mqtt_cmd_status_t::mqttCmdAddGroup},
    {"delGroupRes", 1, &mqtt_cmd_status_t::mqttCmdDelGroup},
    {"delGroupDeviceRes", 1, &mqtt_cmd_status_t::mqttCmdDelGroupDevice},
    {"addSceneRes", 2, &mqtt_cmd_status_t::mqttCmdAddScene},
    {"delSceneRes", 2, &mqtt_cmd_status_t::mqttCmdDelScene},
    {"delSceneDeviceRes", 2, &mqtt_cmd_status_t::mqttCmdDelSceneDevice},
    {"clearDaliGroupAndSceneRes", 0, &mqtt_cmd_status_t::mqttCmdGetdevParamer},
};

// Bits follow the list (pending_mutex held).
void refresh_bits_locked() {
    // Recomputes each bit from the list rather than clearing it, so a kind with an unsealed entry
    // left keeps its bit at 1.
    for (int k = 0; k < MQTT_WAIT_KINDS; ++k) {
        bool any = false;
        for (const auto& e : pending)
            if (e.kind == k) any = true;
        (mqtt_cmd_status.*(kWait[k].bit)).store(any ? 1 : 0);
    }
}

// The serial number, never read past its field.
std::string serial() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

bool use_tls(int type) { return type != 0 && function_infor.enable_mqtts_flag.load() != 0; }

}  // namespace

// ---- deferred acknowledgements ----

void mqtt_cmd_status_defer(mqtt_cmd_wait_e kind, int client, int transport, uint16_t channel, int value,
                           const char* msgid, bool ok) {
    if (kind >= MQTT_WAIT_KINDS) return;
    // Outside a command bracket the entry starts sealed, since no end call would come to seal it
    // and it would wait forever.
    pending_entry_t e{kind, {}, tl_token, tl_token == 0};
    e.req.ClientFd = client;
    e.req.transport = transport;
    e.req.channel = channel;
    e.req.grp_scene_value = value;
    // A refusal earlier in this command counts against replies registered after it;
    // mqtt_cmd_status_note_refused covers those registered before.
    e.req.ok = ok && tl_refused == 0;
    if (msgid) snprintf(e.req.msgid, sizeof e.req.msgid, "%s", msgid);
    std::lock_guard<std::mutex> lk(pending_mutex);
    // Entry and bit change under one lock; otherwise the route could answer the entry in between,
    // and the bit would then be set with nothing waiting.
    pending.push_back(e);
    (mqtt_cmd_status.*(kWait[kind].bit)).store(1);
}

int mqtt_cmd_status_busy() {
    // The range stops before MQTT_WAIT_GETDEV_PARAMER, so a waiting "clearDaliGroupAndSceneRes"
    // does not count as busy.
    for (int k = MQTT_WAIT_CONFIG_DEVICE; k <= MQTT_WAIT_DEL_SCENE_DEVICE; ++k)
        if ((mqtt_cmd_status.*(kWait[k].bit)).load()) return 1;
    return 0;
}

void mqtt_cmd_status_note_refused() {
    if (tl_token == 0) return;
    ++tl_refused;
    std::lock_guard<std::mutex> lk(pending_mutex);
    for (auto& e : pending)
        if (e.token == tl_token) e.req.ok = false;
}

void mqtt_cmd_status_begin() {
    tl_token = next_token.fetch_add(1);
    tl_refused = 0;
}

void mqtt_cmd_status_end() {
    if (tl_token == 0) return;
    {
        std::lock_guard<std::mutex> lk(pending_mutex);
        for (auto& e : pending) {
            if (e.token != tl_token) continue;
            if (tl_refused) e.req.ok = false;
            e.sealed = true;
        }
    }
    tl_token = 0;
    tl_refused = 0;
}

void mqtt_cmd_status_route() {
    // Two steps: the call that first finds an entry only moves to state 1, and a later call
    // answers. The state is a plain static, so only one thread may call this function.
    static int state = 0;
    if (state == 0) {
        std::lock_guard<std::mutex> lk(pending_mutex);
        if (!pending.empty()) state = 1;
        return;
    }
    // State stays 1, so the next call tries again.
    if (gDaliCmdFlagObj.uartFrameFlag) return;
    std::vector<pending_entry_t> due;
    {
        std::lock_guard<std::mutex> lk(pending_mutex);
        // Answers go out in enum order, then in order of registration: a scene added before a
        // group is still answered after it.
        for (int k = 0; k < MQTT_WAIT_KINDS; ++k)
            for (const auto& e : pending)
                if (e.kind == k && e.sealed) due.push_back(e);
        std::vector<pending_entry_t> rest;
        // Unsealed entries stay listed, because their command is still running and may yet have a
        // frame refused.
        for (const auto& e : pending)
            if (!e.sealed) rest.push_back(e);
        pending.swap(rest);
        refresh_bits_locked();
    }
    // Sent from copies after the lock is released, so command handlers can register new replies
    // meanwhile.
    for (const auto& e : due) send_mqtt_bak_data(e.req, kWait[e.kind].name, kWait[e.kind].kind);
    state = 0;
}

mqtt_cmd_pending_t mqtt_cmd_answer(int client, int transport, uint16_t channel, int value, const char* msgid, bool ok) {
    mqtt_cmd_pending_t a{};
    a.ClientFd = client;
    a.transport = transport;
    a.channel = channel;
    a.grp_scene_value = value;
    a.ok = ok;
    snprintf(a.msgid, sizeof a.msgid, "%s", msgid ? msgid : "");
    return a;
}

void send_mqtt_bak_data(const mqtt_cmd_pending_t& status, const char* name, int kind) {
    cjson_ptr j(cJSON_CreateObject());
    if (!j || !name) return;
    cJSON_AddStringToObject(j.get(), "cmd", name);
    cJSON_AddStringToObject(j.get(), "msgId", status.msgid);
    cJSON_AddNumberToObject(j.get(), "channel", status.channel);
    if (kind == 1) cJSON_AddNumberToObject(j.get(), "groupId", status.grp_scene_value);
    if (kind == 2) cJSON_AddNumberToObject(j.get(), "sceneId", status.grp_scene_value);
    cJSON_AddStringToObject(j.get(), "gwSn", serial().c_str());
    cJSON_AddBoolToObject(j.get(), "ack", status.ok);
    char* out = cJSON_Print(j.get());
    if (!out) return;
    // Used for the log line only; sendMQTTdata makes its own choice from status.transport.
    int tls = use_tls(status.transport) ? 1 : 0;
    sendMQTTdata(status.ClientFd, out, static_cast<int>(strlen(out)), status.transport);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "out:%s,mqttisTls:%d", out, tls);
    cJSON_free(out);
}

// ---- replies ----

void sendMQTTdata(int client, const char* text, int len, int type) {
    if (!text || len < 0) return;
    if (use_tls(type))
        mqtts_publish_with_qos(client, mqtt_server_public.clientSubTopic, text, static_cast<uint32_t>(len), 0, 0, 1);
    else
        mqtt_publish_with_qos(client, mqtt_server_public.clientSubTopic, text, len);
}

void sendBusBusyData(int client, const char* msgid, int type) {
    cjson_ptr j(cJSON_CreateObject());
    if (!j) return;
    cJSON_AddStringToObject(j.get(), "cmd", "statusBus");
    cJSON_AddStringToObject(j.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(j.get(), "gwSn", serial().c_str());
    cJSON_AddBoolToObject(j.get(), "value", 1);
    char* out = cJSON_Print(j.get());
    if (!out) return;
    sendMQTTdata(client, out, static_cast<int>(strlen(out)), type);
    printf("mqtt send data:%s\n", out);
    cJSON_free(out);
}

void mqtt_mcu_ota_reply(int client, const char* msgid, int local, uint32_t index, int accepted, int type) {
    cjson_ptr j(cJSON_CreateObject());
    if (!j) return;
    cJSON_AddStringToObject(j.get(), "cmd", local ? "otaLocalUpgradeRes" : "otaUpgradeRes");
    cJSON_AddStringToObject(j.get(), "gwSn", serial().c_str());
    cJSON_AddStringToObject(j.get(), "msgId", msgid ? msgid : "");
    if (local) {
        cJSON_AddNumberToObject(j.get(), "indexCurNo", index);
        cJSON_AddBoolToObject(j.get(), "ack", accepted ? 1 : 0);
    } else {
        cJSON_AddStringToObject(j.get(), "ack", "FAILED");
    }
    if (!accepted) cJSON_AddStringToObject(j.get(), "reason", OTA_REFUSED_REASON);
    char* out = cJSON_PrintUnformatted(j.get());
    if (!out) return;
    sendMQTTdata(client, out, static_cast<int>(strlen(out)), type);
    cJSON_free(out);
}

void send_ota_progress(const char* stage, int progress, const char* msgid, int client) {
    cjson_ptr j(cJSON_CreateObject());
    if (!j) return;
    cJSON_AddStringToObject(j.get(), "cmd", "otaUpgradeRes");
    cJSON_AddStringToObject(j.get(), "gwSn", serial().c_str());
    cJSON_AddStringToObject(j.get(), "msgId", msgid ? msgid : "");
    if (ota_g.fileName) {
        cJSON_AddStringToObject(j.get(), "otaFileName", ota_g.fileName);
        LOG_DEBUG("OTA fileName: %s", ota_g.fileName);
    }
    if (ota_g.version) {
        cJSON_AddStringToObject(j.get(), "version", ota_g.version);
        LOG_DEBUG("OTA version: %s", ota_g.version);
    }
    cJSON_AddNumberToObject(j.get(), "progress", progress);
    cJSON_AddStringToObject(j.get(), "ack", stage ? stage : "");
    char* out = cJSON_Print(j.get());
    if (!out) return;
    LOG_DEBUG("%s", out);
    // Back the way the request came: a plain PUBLISH on a TLS connection would break it.
    sendMQTTdata(client, out, static_cast<int>(strlen(out)), ota_g.transport);
    cJSON_free(out);
}

// ---- device reports ----

int mqtt_report_record(uint16_t devType, uint16_t channel, uint8_t addr, uint8_t dpid, const uint8_t* dataBuf,
                       uint8_t dataLen) {
    // Four zero bytes, a big-endian 32-bit whole part, then 16-bit thousandths: 00 00 04 D2 01 F4
    // after the zeros is 1234 + 500 / 1000 = 1234.5. This check precedes the skip test below, so a
    // bad value returns -1 even while records are being skipped.
    if (dpid == 30) {
        if (dataLen != 10 || channel > 4 || !dataBuf) return -1;
        if (dataBuf[0] || dataBuf[1] || dataBuf[2] || dataBuf[3]) return -1;
        uint32_t whole = (uint32_t(dataBuf[4]) << 24) | (uint32_t(dataBuf[5]) << 16) | (uint32_t(dataBuf[6]) << 8) |
                         dataBuf[7];
        uint32_t milli = (uint32_t(dataBuf[8]) << 8) | dataBuf[9];
        if (whole > 10000 || milli >= 1000) return -1;
        double v = whole + milli / 1000.0;
        // A whole part of 10000 with 1 thousandth passes the check above but makes 10000.001,
        // which is refused here.
        if (!std::isfinite(v) || v < 0 || v > 10000.0) return -1;
    }
    // Skipped records also return 0, so the caller cannot take 0 as proof of queuing.
    if (!entrySystemFlag || gDaliCmdFlagObj.onlineSearchDevice) return 0;
    // 122 data bytes plus the 6 identity bytes fill rec exactly.
    if (dataLen > 122 || (dataLen && !dataBuf)) {
        FLOG(HISTORY_TYPE_DEVCIE, "report record too long dpid:%u,len:%u", dpid, dataLen);
        return -1;
    }
    uint8_t rec[128];
    rec[0] = static_cast<uint8_t>(devType >> 8);
    rec[1] = static_cast<uint8_t>(devType & 0xFF);
    rec[2] = static_cast<uint8_t>(channel >> 8);
    rec[3] = static_cast<uint8_t>(channel & 0xFF);
    rec[4] = addr;
    rec[5] = dpid;
    if (dataLen) memcpy(rec + 6, dataBuf, dataLen);
    mqttTxFrameWrite(rec, static_cast<uint16_t>(6 + dataLen), 0);
    return 0;
}

int mqttReportData(device_infor_class device_infor, uint8_t dpid, const uint8_t* dataBuf, uint8_t dataLen) {
    // The record has one address byte, so only the low byte goes out: 0x0105 is reported as 0x05.
    return mqtt_report_record(device_infor.mDevType, device_infor.channel,
                              static_cast<uint8_t>(device_infor.mDevAddr & 0xFF), dpid, dataBuf, dataLen);
}

int mqtt_onoffline_text(char* buf, int size, uint16_t devType, uint8_t dt, uint8_t instanceValue, uint8_t instanceNo,
                        uint16_t channel, uint16_t addr, uint8_t online) {
    char type[8];
    // The instance suffix counts from 1 in hex: devType 0x0201 with instanceNo 0 gives "020101",
    // with instanceNo 31 "020120". Six digits and the terminator fit type.
    if (dt == 2 && instanceValue > 1 && instanceNo < 32 && (devType == 0x0201 || devType == 0x0202))
        snprintf(type, sizeof type, "%04X%02X", devType, instanceNo + 1);
    else
        snprintf(type, sizeof type, "%04X", devType);
    int n = snprintf(buf, static_cast<size_t>(size),
                     "{\"cmd\":\"onlineStatus\",\"gwSn\":\"%s\",\"data\":[{\"devType\":\"%s\",\"channel\":%u,"
                     "\"address\":%u,\"status\":%s}]}",
                     serial().c_str(), type, channel, addr, online == 1 ? "true" : "false");
    // snprintf returns the length it needed, so n >= size means the text was cut; returning 0
    // keeps broken JSON from being published.
    return (n > 0 && n < size) ? n : 0;
}

void mqtt_report_onoffline(device_infor_class deviceInfor, uint8_t value) {
    char buf[256];
    int len = mqtt_onoffline_text(buf, sizeof buf, deviceInfor.mDevType, deviceInfor.dt, deviceInfor.instanceValue,
                                  deviceInfor.instanceNo, deviceInfor.channel, deviceInfor.mDevAddr, value);
    if (len <= 0) return;
    // QoS 2 is an upper limit here: mqtt_publish lowers it to what each client was granted. It
    // also pauses 20 ms between clients on the calling thread, so 10 subscribers cost at least 180
    // ms.
    mqtt_publish(mqtt_server_public.clientSubTopic, buf, len, 0, 2);
    mqtts_publish(mqtt_server_public.clientSubTopic, buf, static_cast<uint32_t>(len), 0, 2);
    LOG_DEBUG("[%s]--len:%d,mqttBuf:%s", "mqtt_report_onoffline", len, buf);
}
