// Reports of the single-bus program (see mqtt_report.h).
#include "mqttServer/mqtt_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_server.h"
#include "sensor/sensor.h"
#include "tcp/tcp_server.h"

namespace {

// Alarm bits that are reported.
constexpr uint32_t GEAR_RUNNING_TIME_T = 0x1;
// Masks for the 24-bit alarm word that alarm_text assembles from the first three value bytes; a
// bit without a mask here adds no code to the report.
constexpr uint32_t GEAR_FAILURE_T = 0x4;
constexpr uint32_t GEAR_FAILURE_NUM_T = 0x8;
constexpr uint32_t GEAR_TEMPERATRUE_T = 0x4000;
constexpr uint32_t OPEN_CIRCUIT_T = 0x8000;
constexpr uint32_t GW_USB_DISK = 0x80000;

// Formats into a 256-byte stack buffer, so one call adds at most 255 characters and cuts the rest.
// Long texts are therefore put together from several calls. A formatting error appends nothing.
// The attribute makes the compiler check the arguments against the format.
void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) s.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// localtime_r fills the caller's own struct, so another thread converting a time cannot overwrite
// the result.
std::tm local_of(const timespec& now) {
    std::tm tm{};
    const time_t t = now.tv_sec;
    localtime_r(&t, &tm);
    return tm;
}

// High byte first, matching mqttReportData: 0x01 0x2C gives 300. The caller must supply two
// readable bytes.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Appends the "devStatus" part for input events. Here the record's address word is split: its high
// byte is the instance, its low byte the address. On false the caller drops the whole text.
bool input_text(std::string& s, uint16_t type, uint16_t channel, uint8_t instance, uint8_t address, uint8_t dpid,
                const uint8_t* data) {
    // A zero value of type 0x0201 goes out only if the sensor side agrees; the check is not even
    // called for other types or nonzero values.
    if (type == 0x0201 && data[0] == 0 && !sensorMove_is_report_status(type, channel, address, dpid)) return false;
    s += ",\"cmd\":\"devStatus\",\"data\":{";
    // A nonzero instance becomes two lowercase hex digits after the type: type 0x0301 with
    // instance 0x1A gives "03011a".
    if (instance) appendf(s, "\"devType\":\"%04X%02x\"", type, instance);
    else appendf(s, "\"devType\":\"%04X\"", type);
    appendf(s, ",\"channel\":%u,\"address\":%u,\"property\":[{\"dpid\":%u", channel, address, dpid);
    switch (type) {
        case 0x0301: case 0x0302: case 0x0304: case 0x0306: case 0x0308:
            appendf(s, ",\"keyNo\":%u", data[0]);
            break;
        case 0x0300:
            appendf(s, ",\"keyNo\":%u,\"value\":%u", data[0], data[1]);
            LOG_DEBUG("KNOB value:%d", data[1]);
            break;
        case 0x0202:
            appendf(s, ",\"dataType\":\"uint16\",\"value\":%u", be16(data));
            break;
        // Other types report the dpid alone, without a value; the closing brackets below still
        // fit.
        default:
            break;
    }
    s += "}]}}";
    return true;
}

// Value layout read here: bytes 0 to 2 alarm word, bytes 3 to 6 running time, byte 21 temperature.
// Returns false with s unchanged when no reportable code results.
bool alarm_text(std::string& s, uint16_t type, uint16_t channel, uint16_t address, const uint8_t* data,
                const std::tm& tm) {
    // Example: bytes 00 80 04 give 0x8004, which yields "openCircuit" and then "gearFailure".
    const uint32_t word = static_cast<uint32_t>(data[0]) << 16 | static_cast<uint32_t>(data[1]) << 8 | data[2];
    LOG_DEBUG("waringtype:%08x", word);
    const uint32_t runtime = static_cast<uint32_t>(data[3]) << 24 | static_cast<uint32_t>(data[4]) << 16 |
                             static_cast<uint32_t>(data[5]) << 8 | data[6];
    // The codes are gathered apart from s, so the header is written only once at least one code is
    // known.
    std::string codes;
    auto code = [&](const char* name) {
        if (!codes.empty()) codes += ',';
        appendf(codes, "{\"code\":\"%s\"}", name);
    };
    auto code_value = [&](const char* name, unsigned long value) {
        if (!codes.empty()) codes += ',';
        appendf(codes, "{\"code\":\"%s\",\"value\":%lu}", name, value);
    };
    if (word & OPEN_CIRCUIT_T) code("openCircuit");
    if (word & GEAR_FAILURE_T) code("gearFailure");
    if (word & GEAR_FAILURE_NUM_T) code("gearFailureNumber");
    // A running-time bit with a count of 0 adds no code; if it was the only bit set, there is no
    // report at all.
    if ((word & GEAR_RUNNING_TIME_T) && runtime > 0) code_value("gearRunningTime", runtime);
    if (word & GEAR_TEMPERATRUE_T) code_value("overTemperature", data[21]);
    if (word & GW_USB_DISK) code_value("gwUsbDisk", data[4]);
    if (codes.empty()) return false;
    appendf(s, ",\"cmd\":\"alarmCodeReport\",\"time\":\"%04d-%02d-%02d %02d:%02d:%02d\"", tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    appendf(s, ",\"data\":{\"devType\":\"%04X\",\"channel\":%u,\"address\":%u,\"alarmCode\":[", type, channel,
            address);
    // Appended directly, because the joined list can be longer than one appendf call can hold.
    s += codes;
    s += "]}}";
    return true;
}

// Sends the same text over both transports. Their results are ignored, so a failure on one does
// not stop the other.
void publish_all(const std::string& text, int qos) {
    mqtt_publish(mqtt_server_public.clientSubTopic, text.c_str(), static_cast<int>(text.size()), 0, qos);
    tcp_message_to_client(text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

int mqttReportData(device_infor_class d, uint8_t dpid, const uint8_t* value, uint8_t len) {
    if (!entrySystemFlag.load()) return 0;
    uint8_t rec[128];
    // Leaves room for the 7-byte header: at most 121 value bytes are kept and the rest is cut
    // silently.
    if (len > sizeof rec - 7) len = sizeof rec - 7;
    // Example: type 0x0301, channel 1, address 0x0205, dpid 3 starts the record with 03 01 00 01
    // 02 05 03. report_text_of reads these offsets, so both must change together.
    rec[0] = static_cast<uint8_t>(d.mDevType >> 8);
    rec[1] = static_cast<uint8_t>(d.mDevType);
    rec[2] = static_cast<uint8_t>(d.channel >> 8);
    rec[3] = static_cast<uint8_t>(d.channel);
    rec[4] = static_cast<uint8_t>(d.mDevAddr >> 8);
    rec[5] = static_cast<uint8_t>(d.mDevAddr);
    rec[6] = dpid;
    if (value && len) std::memcpy(rec + 7, value, len);
    return mqttTxFrameWrite(rec, static_cast<uint16_t>(7 + len), 0);
}

// Turns a queued record back into JSON, with the dpid choosing the form. An unknown dpid or a
// record shorter than its 7-byte header gives "".
std::string report_text_of(const uint8_t* buffer, uint8_t length, const timespec& now) {
    if (!buffer || length < 7) return "";
    // Bytes past the record read as 0.
    uint8_t data[128] = {};
    std::memcpy(data, buffer + 7, static_cast<size_t>(length - 7));
    const uint16_t type = be16(buffer);
    const uint16_t channel = be16(buffer + 2);
    const uint16_t address = be16(buffer + 4);
    const uint8_t dpid = buffer[6];
    const std::tm tm = local_of(now);
    std::string s;
    // Opens the root object that each case below must close. The milliseconds are not padded: 5 ms
    // ends the stamp in ":5".
    appendf(s, "{\"msgId\":\"%04d-%02d-%02d %02d:%02d:%02d:%d\",\"gwSn\":\"%s\"", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
            board_common_infor.boardSn);
    switch (dpid) {
        case 20: case 21: case 22: case 23: case 24: case 27:
            appendf(s, ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"%04X\",\"channel\":%u,\"address\":%u,"
                       "\"property\":[{\"dpid\":%u",
                    type, channel, address, dpid);
            // The dpid fixes the value's type: 20 a boolean, 21 and 27 one byte, 24 three words as
            // 12 hex digits, 22 and 23 one 16-bit number.
            if (dpid == 20) appendf(s, ",\"dataType\":\"bool\",\"value\":%s", data[0] ? "true" : "false");
            else if (dpid == 21 || dpid == 27) appendf(s, ",\"dataType\":\"uint8\",\"value\":%u", data[0]);
            else if (dpid == 24)
                appendf(s, ",\"dataType\":\"string\",\"value\":\"%04X%04X%04X\"", be16(data), be16(data + 2),
                        be16(data + 4));
            else appendf(s, ",\"dataType\":\"uint16\",\"value\":%u", be16(data));
            s += "}]}}";
            return s;
        case 1: case 2: case 3: case 4: case 5:
            // Passes the two address bytes separately, since input events carry an instance in the
            // high one.
            if (!input_text(s, type, channel, buffer[4], buffer[5], dpid, data)) return "";
            return s;
        case 31:
            if (!alarm_text(s, type, channel, address, data, tm)) return "";
            return s;
        case 100:
            // This record reuses the header fields: the type slot holds the groupId and the
            // address slot the daliGroupId.
            appendf(s, ",\"cmd\":\"daliGroupReport\",\"channel\":%u,\"groupId\":%u,\"daliGroupId\":%u}", channel, type,
                    address);
            return s;
        default:
            return "";
    }
}

// Stamps the report with the time it is taken from the ring, not the time it was queued, and
// publishes at QoS 0.
int report_device_status_iot(uint8_t* buffer, uint8_t length) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string text = report_text_of(buffer, length, now);
    if (text.empty()) return 0;
    publish_all(text, 0);
    if (function_infor.enable_report_flag.load()) LOG_DEBUG("mqttBuf:%s", text.c_str());
    return 1;
}

// Bypasses the report ring and its start-up check, publishing at once from the calling thread at
// QoS 2.
void mqtt_report_onoffline(device_infor_class d, uint8_t status) {
    std::string s;
    appendf(s, "{\"cmd\":\"onlineStatus\",\"gwSn\":\"%s\",\"data\":[{\"devType\":\"%04X\",\"channel\":%u,"
               "\"address\":%u,\"status\":%s}]}",
            board_common_infor.boardSn, d.mDevType, d.channel, d.mDevAddr, status ? "true" : "false");
    publish_all(s, 2);
    LOG_DEBUG("[%s]--len:%d,mqttBuf:%s", __func__, static_cast<int>(s.size()), s.c_str());
}

// The armed flag is a plain static without a lock, so calls must stay on one thread.
void mqtt_cmd_status_route() {
    static uint8_t armed = 0;
    if (!armed) {
        // This call only arms; the answers wait for a later one.
        if (mqtt_cmd_status_pending() & 0x47F) armed = 1;
        return;
    }
    // The flag stays armed here, so the next call tries again.
    if (gDaliCmdFlagObj.uartFrameFlag.load()) return;
    static const struct {
        uint16_t bit;
        const char* name;
        uint8_t idKey;  // 0 none, 1 "groupId", 2 "sceneId"
    } kOrder[] = {
        {mqttCmdConfigDevice, "setDevParamRes", 0},    {mqttCmdAddGroup, "addGroupRes", 1},
        {mqttCmdDelGroup, "delGroupRes", 1},            {mqttCmdDelGroupDevice, "delGroupDeviceRes", 1},
        {mqttCmdAddScene, "addSceneRes", 2},            {mqttCmdDelScene, "delSceneRes", 2},
        {mqttCmdDelSceneDevice, "delSceneDeviceRes", 2}, {mqttCmdGetdevParamer, "clearDaliGroupAndSceneRes", 0},
    };
    // One pass answers every listed command then pending, including any that arrived after arming.
    // Replies follow the table's order, not the order of arrival.
    for (const auto& e : kOrder) {
        mqtt_cmd_status_t who{};
        if (mqtt_cmd_status_take(e.bit, &who)) send_mqtt_bak_data(who, e.name, e.idKey);
    }
    // Disarming makes the next pending command go through both steps again.
    armed = 0;
}
