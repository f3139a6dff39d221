// "readDev" and "getDevParam" of the single-bus command protocol.
#include "app/mqtt_device_read.h"
#include "device/device_bus_read.h"

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device_paramer.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"

namespace {

// Returns def when the member is missing, is not a string or does not start with a hexadecimal
// number. The %4x reads at most four digits, so the result fits 16 bits: "0102FF" gives 0x0102.
uint16_t type_of_text(const cJSON* item, uint16_t def) {
    if (!cJSON_IsString(item) || !item->valuestring) return def;
    unsigned v = 0;
    if (std::sscanf(item->valuestring, "%4x", &v) != 1) return def;
    return static_cast<uint16_t>(v);
}

// Answers each entry with a message of its own rather than one for the whole list. Without a
// "data" array nothing is sent.
void read_dev(int fd, cJSON* root, const char* msgid) {
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsArray(data)) return;
    uint16_t type = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        // The type carries over from the previous entry, while the address does not: an entry
        // without a numeric address is skipped, though its type is kept for the next one.
        type = type_of_text(cJSON_GetObjectItem(e, "devType"), type);
        const cJSON* a = cJSON_GetObjectItem(e, "address");
        if (!cJSON_IsNumber(a)) continue;
        // The single bus has channel 0 only: an entry without one asks about that.
        const int channel = mqtt_json_number_value(cJSON_GetObjectItem(e, "channel"), 0);
        char* text = mqttReadDevice(type, static_cast<uint16_t>(a->valueint), static_cast<uint16_t>(channel), msgid);
        // A null text means there is no reply for this entry. Any other text belongs to this loop,
        // which frees it after sending.
        if (!text) continue;
        sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
        cJSON_free(text);
    }
}

// Takes one device from the top level of the request, not from a "data" list. Stored parameters
// are answered at once; a bus read is only queued here and answered later by
// device_param_request_route.
void get_dev_param(int fd, cJSON* root, const char* msgid) {
    device_infor_class d{};
    d.mDevType = type_of_text(cJSON_GetObjectItem(root, "devType"), 0);
    d.channel = static_cast<uint16_t>(mqtt_json_number_value(cJSON_GetObjectItem(root, "channel"), 0));
    d.mDevAddr = static_cast<uint16_t>(mqtt_json_number_value(cJSON_GetObjectItem(root, "address"), 0));
    const cJSON* fromBus = cJSON_GetObjectItem(root, "fromBus");
    // Without "fromBus" there is neither a read nor a reply. Only a JSON false selects the stored
    // values; any other value goes to the bus.
    if (!fromBus) return;
    if (cJSON_IsFalse(fromBus)) {
        // One byte longer than the limit passed below, so there is room for the terminator.
        char out[DEVICE_PARAM_REPLY_MAX + 1] = {0};
        int len = 0;
        // The 0 before the limit asks for the stored values; the timer thread passes 1 there for a
        // bus read.
        get_dali_device_param(d, msgid, out, &len, 0, DEVICE_PARAM_REPLY_MAX);
        if (len > 0) {
            LOG_DEBUG("[%s]---outData:%s", "mqtt_handle_device_cmd", out);
            sendMQTTdata(fd, out, len);
        }
        return;
    }
    // Layout of the queued request: client fd 0-3, type 4-5, channel 6-7, low byte of the address
    // 8, message id from 9. device_param_request_route unpacks the same positions, so both must
    // change together.
    uint8_t rec[128] = {0};
    rec[0] = static_cast<uint8_t>(static_cast<uint32_t>(fd) >> 24);
    rec[1] = static_cast<uint8_t>(static_cast<uint32_t>(fd) >> 16);
    rec[2] = static_cast<uint8_t>(static_cast<uint32_t>(fd) >> 8);
    rec[3] = static_cast<uint8_t>(fd);
    rec[4] = static_cast<uint8_t>(d.mDevType >> 8);
    rec[5] = static_cast<uint8_t>(d.mDevType);
    rec[6] = static_cast<uint8_t>(d.channel >> 8);
    rec[7] = static_cast<uint8_t>(d.channel);
    rec[8] = static_cast<uint8_t>(d.mDevAddr);
    // 119 is what remains of 128 bytes after the 9 fixed ones; a longer id is cut. A null id gives
    // length 0, which also skips the copy.
    const size_t n = strnlen(msgid ? msgid : "", 119);
    if (n) std::memcpy(rec + 9, msgid, n);
    deviceBusFrameWrite(rec, static_cast<uint16_t>(9 + n));
}

// The bus read the 10 ms thread runs.
struct param_request_t {
    // IDLE takes a request, DUE makes one try, WAIT spaces the tries. An undecided try goes from
    // DUE to WAIT and back until it is answered or given up.
    enum { IDLE, DUE, WAIT } state = IDLE;
    int fd = 0;
    device_infor_class dev{};
    char msgid[128] = {0};
    // TimeOut counts the undecided tries of a request, timeCount the passes spent in WAIT since
    // the last try.
    int TimeOut = 0;
    int timeCount = 0;
    char outData[DEVICE_PARAM_REPLY_MAX + 1] = {0};
};
// The only request in hand; later ones stay in the ring until this one is idle again.
param_request_t g_req;

// Repeats the message id and the device's identification with "ack" false, so that the client can
// match the failure to its request.
void send_failure(const param_request_t& r) {
    cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "cmd", "getDevParamRes");
    cJSON_AddStringToObject(o.get(), "msgId", r.msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    char type[8];
    snprintf(type, sizeof type, "%04X", r.dev.mDevType);
    cJSON_AddStringToObject(o.get(), "devType", type);
    cJSON_AddNumberToObject(o.get(), "channel", r.dev.channel);
    cJSON_AddNumberToObject(o.get(), "address", r.dev.mDevAddr);
    cJSON_AddBoolToObject(o.get(), "ack", false);
    if (char* text = cJSON_Print(o.get())) {
        mqtt_publish_with_qos(r.fd, mqtt_server_public.clientSubTopic, text, static_cast<int>(std::strlen(text)), 0, 0);
        cJSON_free(text);
    }
}

// The state and the flag change together: the flag is set when a request is taken up, so each way
// of ending one must pass through here to clear it.
void go_idle(param_request_t& r) {
    r.state = param_request_t::IDLE;
    gDaliCmdFlagObj.getDeviceParamerFlag = 0;
}

}  // namespace

uint8_t mqtt_handle_device_read_cmd(int fd, cJSON* root, cJSON*, const char* msgid, const char*, const char* cmd) {
    const bool read = std::strcmp(cmd, "readDev") == 0;
    if (!read && std::strcmp(cmd, "getDevParam") != 0) return 0;
    if (read)
        read_dev(fd, root, msgid);
    else
        get_dev_param(fd, root, msgid);
    return 1;
}

int device_param_request_busy() { return g_req.state != param_request_t::IDLE ? 1 : 0; }

// Makes one step of the state machine per call and returns, so the timer thread does not wait here
// for the lamp's answer.
void device_param_request_route() {
    param_request_t& r = g_req;
    switch (r.state) {
        case param_request_t::IDLE: {
            if (device_startup_reads_running.load()) return;  // the request stays queued
            r.TimeOut = 0;
            r.timeCount = 0;
            uint8_t rec[128] = {0};
            uint16_t size = 0;
            // A record under 9 bytes lacks the fixed part and is dropped. Exactly 9 bytes means an
            // empty message id.
            if (deviceBusFrameRead(rec, &size) != FRAME_RING_OK || size < 9) return;
            // The first byte is widened to unsigned before the shift by 24, because in a signed
            // int a high bit would be shifted into the sign.
            r.fd = static_cast<int>(static_cast<uint32_t>(rec[0]) << 24 | rec[1] << 16 | rec[2] << 8 | rec[3]);
            r.dev = device_infor_class{};
            r.dev.mDevType = static_cast<uint16_t>(rec[4] << 8 | rec[5]);
            r.dev.channel = static_cast<uint16_t>(rec[6] << 8 | rec[7]);
            r.dev.mDevAddr = rec[8];
            // The id has no terminator in the record, so its length comes from the size: 30 bytes
            // give 21 characters. It is bounded to leave room for the zero set below.
            const size_t n = size - 9u < sizeof r.msgid - 1 ? size - 9u : sizeof r.msgid - 1;
            std::memcpy(r.msgid, rec + 9, n);
            r.msgid[n] = 0;
            gDaliCmdFlagObj.getDeviceParamerFlag = 1;
            r.state = param_request_t::DUE;
            return;
        }
        case param_request_t::DUE: {
            // Set before the try, so an undecided result simply leaves the machine waiting; the
            // finished cases overwrite it through go_idle.
            r.state = param_request_t::WAIT;
            int len = 0;
            const int ret = get_dali_device_param(r.dev, r.msgid, r.outData, &len, 1, DEVICE_PARAM_REPLY_MAX);
            LOG_DEBUG("ret:%d", ret);
            // A result of 2 ends the read, with a reply only if text was produced; below 1 is a
            // failure; anything else means not yet and counts as a try.
            if (ret == 2) {
                if (len >= 1)
                    mqtt_publish_with_qos(r.fd, mqtt_server_public.clientSubTopic, r.outData, len, 0, 0);
                else
                    send_failure(r);
                std::memset(r.outData, 0, sizeof r.outData);
                go_idle(r);
            } else if (ret < 1) {
                send_failure(r);
                go_idle(r);
            } else if (++r.TimeOut >= 300) {
                // A try comes every 11 passes, one in DUE and ten in WAIT, so 300 tries at 10 ms
                // per pass take about 33 seconds.
                r.TimeOut = 0;
                // The unfinished read is given up before the machine goes idle, as the next
                // request uses the same reader.
                get_dali_device_param_abandon();
                send_failure(r);
                go_idle(r);
            }
            return;
        }
        case param_request_t::WAIT:
            if (++r.timeCount >= 10) {
                r.timeCount = 0;
                r.state = param_request_t::DUE;
            }
            return;
    }
}
