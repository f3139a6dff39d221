// Device status reports and device queries: composes the "devStatus", "reportEnergy",
// "alarmCodeReport" and "daliGroupReport" texts from report records and sends them to the
// plain broker, the TLS broker and the TCP clients; answers read and identify commands.
#include "device/device_report.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "dali/uart2.h"
#include "group/group.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "scene/scene.h"
#include "tcp/tcp_server.h"
#include "udp/udp.h"
#include "dali/mcu_frame.h"

// Turns fixed-layout report records into JSON text and hands it to the senders, and answers reads
// and identify requests from the device registry or from a peer gateway. A record passes through
// report_device_status_iot, which picks a text builder by the dpid in byte 5; an empty text ends
// the work, otherwise publish passes it on. Senders and clock are reached through op, so a test
// table can replace them. Registry access takes public_bus_device.mutex. A peer read sends one
// question by multicast, then polls the flag of this shared record until device_udp_status_answer
// fills it or the wait ends.
device_iot_data_class device_iot_data_udp_g{};

namespace {

// Upper limit for a finished report: a text of 2000 characters or more is dropped, not cut, so
// clients do not get broken JSON.
constexpr size_t REPORT_BUFFER = 2000;
// Size of the zero-filled working copy of a record. It must stay above the highest offset the text
// builders read, which is 27 for the alarm temperature.
constexpr size_t RECORD_MAX = 64;

void real_now(timeval* tv) { gettimeofday(tv, nullptr); }

// The initialisers are positional, so their order must follow the fields of device_report_ops_t.
const device_report_ops_t real_ops = {real_now,        mqtt_publish, mqtts_publish,      tcp_message_to_client,
                                      mqtt_publish_with_qos, controlRfCmd, send_frame_mulicast};

// Only the pointer is kept, so a table that is set must stay alive until it is replaced and no
// call can still be using it.
std::atomic<const device_report_ops_t*> test_ops{nullptr};

// Picks one entry at each call: the test table's if it is set and non-null, else the real one. The
// table pointer is loaded once, so the check and the use see the same table even if another thread
// swaps it in between.
template <typename F>
F op(F device_report_ops_t::*member) {
    const device_report_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

void now_tv(timeval* tv) { op(&device_report_ops_t::now)(tv); }

std::tm local_tm(const timeval& tv) {
    std::tm t{};
    time_t s = tv.tv_sec;
    // The re-entrant form is needed because reports may be built on several threads; localtime
    // would share one static result.
    localtime_r(&s, &t);
    return t;
}

// Text for a JSON string value: quotes, backslashes and control characters escaped, so a
// serial number can never break the message.
std::string json_escaped(const char* s, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && s[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 255 characters, so this is meant for short pieces; longer texts are joined
// from several calls. The format attribute on the declaration lets the compiler check the
// arguments.
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Returns an object that is still open: it starts with a brace and ends after gwSn, so callers
// must append their members and the closing braces. The last part of msgId is milliseconds, so
// tv_usec 45678 gives 45.
std::string head() {
    timeval tv{};
    now_tv(&tv);
    std::tm t = local_tm(tv);
    std::string s = fmt("{\"msgId\":\"%04d-%02d-%02d %02d:%02d:%02d:%ld\"", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    s += ",\"gwSn\":\"" + json_escaped(board_common_infor.boardSn, sizeof board_common_infor.boardSn) + "\"";
    return s;
}

std::string time_text() {
    timeval tv{};
    now_tv(&tv);
    std::tm t = local_tm(tv);
    return fmt("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
}

// Record numbers are stored high byte first: bytes 0x01 0x02 read as 0x0102.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    // The bytes are widened to unsigned before shifting; a first byte of 0x80 or more shifted by
    // 24 as a plain int would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reads the common record head: type in bytes 0-1, channel in bytes 2-3, address in byte 4. The
// data object stays open, so the caller closes both it and the root, hence the double brace at the
// end of each text.
std::string device_part(const uint8_t* r) {
    return fmt("\"data\":{\"devType\":\"%04X\",\"channel\":%d,\"address\":%d", be16(r), be16(r + 2), r[4]);
}

// The plain broker and the TCP clients get the text in each call; the TLS broker gets it only if
// the caller allows it and the TLS function is switched on.
void publish(const std::string& text, bool tls, int qos) {
    const char* topic = mqtt_server_public.clientSubTopic;
    int len = static_cast<int>(text.size());
    op(&device_report_ops_t::publish)(topic, text.c_str(), len, 0, qos);
    if (tls && function_infor.enable_mqtts_flag.load())
        op(&device_report_ops_t::publish_tls)(topic, text.c_str(), static_cast<uint32_t>(len), 0,
                                              static_cast<uint8_t>(qos));
    if (function_infor.enable_report_flag.load()) LOG_DEBUG("mqttBuf:%s", text.c_str());
    op(&device_report_ops_t::tcp_send)(text.c_str(), len);
}

// The reported state text of one dpid, or empty when the dpid reports nothing.
std::string dev_status_text(const uint8_t* r) {
    uint16_t type = be16(r);
    uint8_t dpid = r[5];
    const uint8_t* v = r + 6;
    std::string p = fmt("{\"dpid\":%d", dpid);
    if (dpid >= 1 && dpid <= 4) {
        if (is_panel_type(type)) {
            p += fmt(",\"keyNo\":%d", v[0]);
            if (dpid == 4) {
                LOG_DEBUG("KNOB value:%d", v[1]);
                p += fmt(",\"value\":%d", v[1]);
            }
        } else if (type == DEV_TYPE_ILLUMINANCE) {
            p += fmt(",\"dataType\":\"uint16\",\"value\":%d", be16(v));
        }
    } else if (dpid == 20) {
        p += v[0] ? ",\"dataType\":\"bool\",\"value\":true" : ",\"dataType\":\"bool\",\"value\":false";
    } else if (dpid == 21 || dpid == 27) {
        p += fmt(",\"dataType\":\"uint8\",\"value\":%d", v[0]);
    } else if (dpid == 22 || dpid == 23) {
        p += fmt(",\"dataType\":\"uint16\",\"value\":%d", be16(v));
    } else if (dpid == 24) {
        // Three 16-bit values are joined as twelve hex digits: bytes 00 78 00 64 00 50 give
        // "007800640050".
        p += fmt(",\"dataType\":\"string\",\"value\":\"%04X%04X%04X\"", be16(v), be16(v + 2), be16(v + 4));
    } else {
        // The empty string tells report_device_status_iot to send nothing and still count the
        // record as handled.
        return {};
    }
    return head() + ",\"cmd\":\"devStatus\"," + device_part(r) + ",\"property\":[" + p + "}]}}";
}

int report_energy(const uint8_t* r, uint8_t len) {
    // The real record length is checked here, because the copy in r is zero-padded and would hide
    // a short record.
    if (len != 16 || be16(r + 2) > 4) return -1;
    // Bytes 6 to 9 must be zero; the whole part is taken from the four bytes after them, and
    // thousandths from the last two. Whole 12 with milli 345 gives "12.345".
    if (be32(r + 6) != 0) return -1;
    uint32_t whole = be32(r + 10);
    uint16_t milli = be16(r + 14);
    if (whole > 10000 || milli > 999) return -1;
    double value = whole + milli / 1000.0;
    // This catches what the separate limits let through: whole 10000 with milli 1 passes both but
    // makes 10000.001 and is refused.
    if (!std::isfinite(value) || value < 0 || value > 10000) return -1;
    // A zero reading is valid, so it returns 1, but no report is sent for it.
    if (value == 0) return 1;
    std::string v = fmt("%.3f", value);
    LOG_DEBUG("tempBuf:%s", v.c_str());
    std::string text = head() + ",\"cmd\":\"reportEnergy\"," + device_part(r) + ",\"property\":[{\"dpid\":30,\"value\":\"" +
                       v + "\",\"time\":\"" + time_text() + "\"}]}}";
    // Energy does not go through publish: it is sent with QoS 2 instead of 0, and to the plain
    // broker and TCP clients only.
    const char* topic = mqtt_server_public.clientSubTopic;
    op(&device_report_ops_t::publish)(topic, text.c_str(), static_cast<int>(text.size()), 0, 2);
    op(&device_report_ops_t::tcp_send)(text.c_str(), static_cast<int>(text.size()));
    return 1;
}

// Alarm record offsets (value bytes start at 6).
constexpr int AR_RUNNING_TIME = 9;  // 4 bytes, operating seconds
constexpr int AR_DISK = 13;         // its own byte, clear of the running time
constexpr int AR_TEMPERATURE = 27;

std::string alarm_text(const uint8_t* r) {
    // The 24-bit mask has byte 6 on top, so 0x80000 is bit 3 of byte 6, 0x8000 is bit 7 of byte 7
    // and 0x0001 is bit 0 of byte 8.
    uint32_t mask = static_cast<uint32_t>(r[6]) << 16 | r[7] << 8 | r[8];
    LOG_DEBUG("waringtype:%08x", mask);
    std::string codes;
    // Puts the comma before each item except the first, so the list is valid whichever bits are
    // set.
    auto add = [&](const std::string& item) {
        if (!codes.empty()) codes += ",";
        codes += item;
    };
    if (mask & 0x8000) add("{\"code\":\"openCircuit\"}");
    if (mask & 0x0004) add("{\"code\":\"gearFailure\"}");
    if (mask & 0x0008) add("{\"code\":\"gearFailureNumber\"}");
    uint32_t seconds = be32(r + AR_RUNNING_TIME);
    // The bit alone is not enough: a running time of zero adds no item. The value is unsigned, so
    // large counters do not print as negative.
    if ((mask & 0x0001) && seconds > 0) add(fmt("{\"code\":\"gearRunningTime\",\"value\":%u", seconds) + "}");
    if (mask & 0x4000) add(fmt("{\"code\":\"overTemperature\",\"value\":%d}", r[AR_TEMPERATURE]));
    if (mask & 0x80000) add(fmt("{\"code\":\"gwUsbDisk\",\"value\":%d}", r[AR_DISK]));
    // With no known bit set there is nothing to report, and the empty text stops the sending.
    if (codes.empty()) return {};
    return head() + ",\"cmd\":\"alarmCodeReport\",\"time\":\"" + time_text() + "\"," + device_part(r) +
           ",\"alarmCode\":[" + codes + "]}}";
}

void print_trace(const char* fn, int line, const char* what, const char* text) {
    timeval tv{};
    now_tv(&tv);
    std::tm t = local_tm(tv);
    printf("\033[33m%02d-%02d %02d:%02d:%02d [%s][%d] %s %s\033[0m\n", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, fn, line, what, text);
}

// Takes ownership of text and frees it whether or not it was sent, so callers must not use it
// afterwards. A null list and a ClientFd of 0 or less send nothing but still return 1, which lets
// the read-back step finish.
int send_list(const mqtt_search_bus_cmd_t& bus_cmd, char* text, const char* fn) {
    if (!text) return 1;
    if (bus_cmd.ClientFd > 0) {
        int len = static_cast<int>(strlen(text));
        op(&device_report_ops_t::publish_one)(bus_cmd.ClientFd, mqtt_server_public.clientSubTopic, text, len);
        print_trace(fn, __LINE__, "mqtt send data", text);
        std::string fdlen = fmt("%d, len %d", bus_cmd.ClientFd, len);
        print_trace(fn, __LINE__, "mqtt send clientFd,", fdlen.c_str());
    }
    free(text);
    return 1;
}

// Ownership of value passes to the new object and from there to arr, so deleting the root later
// frees it all; the caller must not delete value itself.
void add_prop(cJSON* arr, int dpid, cJSON* value) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddItemToObject(o, "value", value);
    cJSON_AddItemToArray(arr, o);
}

// Queues one identify frame (cmdSum 2: the command goes out twice, cmdType 1).
void queue_frame(uint16_t code, const uint8_t* payload, uint16_t n) {
    uint8_t f[32];
    size_t len = mcu_frame_pack(0xA3, 0x3A, code, payload, n, f, sizeof f);
    // A length of 0 means no frame was packed, and then nothing is queued.
    if (len) uartTxFrameWrite(f, static_cast<uint16_t>(len), 2, 1);
}

// Returns a pointer into the registry list, not a copy, so the caller must hold
// public_bus_device.mutex for as long as it uses the result.
channel_device_t* find_device(uint16_t channel, uint16_t type, uint16_t addr, bool by_channel) {
    bus_channel_t* ch = find_bus_channel(channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.mDevType == type && d->mDeviceInfor.mDevAddr == addr &&
            (!by_channel || d->mDeviceInfor.channel == channel))
            return d;
    return nullptr;
}

device_iot_data_class data_status(device_infor_class di, bool by_instance) {
    device_iot_data_class out{};
    // Does not wait for the registry: if another thread holds it, the zeroed record is returned at
    // once. The mutex is recursive, so a thread that already owns it can still get in.
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_INFO("[%s]----err:%d", by_instance ? "get_device_data_status_by_instance" : "get_device_data_status",
                 EBUSY);
        return out;
    }
    if (!public_bus_device.bus_channel) {
        LOG_DEBUG("no find device");
        return out;
    }
    bus_channel_t* ch = find_bus_channel(di.channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
        if (d->mDeviceInfor.mDevType != di.mDevType || d->mDeviceInfor.mDevAddr != di.mDevAddr) continue;
        // The requested instance counts from 1 and the stored one from 0, so a request for 3
        // matches a stored 2. A request of 0 means no choice of instance, and the first device
        // with the type and address is taken.
        if (by_instance && di.instanceNo != 0 && di.instanceNo != d->mDeviceInfor.instanceNo + 1) continue;
        return d->mDeviceIotData;
    }
    return out;
}

}  // namespace

void device_report_ops_set(const device_report_ops_t* ops) { test_ops.store(ops); }

int report_device_status_iot(uint8_t* dataBuf, uint8_t dataLen) {
    if (!dataBuf || dataLen < 6) return -1;
    // Bytes beyond the record read as zero.
    uint8_t r[RECORD_MAX] = {};
    // At most 64 bytes are copied, since dataLen can be as large as 255 and would overrun r.
    memcpy(r, dataBuf, dataLen < RECORD_MAX ? dataLen : RECORD_MAX);
    uint8_t dpid = r[5];
    if (dpid == 30) return report_energy(r, dataLen);
    std::string text;
    bool tls = true;
    if (dpid == 31) {
        text = alarm_text(r);
    } else if (dpid == 100) {
        // This record uses the head differently: bytes 0-1 hold the group id instead of a device
        // type, and byte 4 the DALI group instead of an address.
        text = head() + fmt(",\"cmd\":\"daliGroupReport\",\"channel\":%d,\"groupId\":%d,\"daliGroupId\":%d}",
                            be16(r + 2), be16(r), r[4]);
        LOG_DEBUG("mqttBuf:%s", text.c_str());
        tls = false;
    } else {
        text = dev_status_text(r);
    }
    if (text.empty()) return 1;
    if (text.size() >= REPORT_BUFFER) return 1;
    publish(text, tls, 0);
    return 1;
}

int get_bus_all_group(mqtt_search_bus_cmd_t bus_cmd) {
    return send_list(bus_cmd, getGroupDeviceList(bus_cmd.msgid), "get_bus_all_group");
}

int get_bus_all_scene(mqtt_search_bus_cmd_t bus_cmd) {
    return send_list(bus_cmd, getSceneList(bus_cmd.msgid, 0), "get_bus_all_scene");
}

int get_bus_group() {
    // The flag is 1 while the list is built and sent, and goes back to 0 before the step reports
    // that it is finished.
    gDaliCmdFlagObj.onlineSearchDevice.store(1);
    if (get_bus_all_group(bus_cmd_t) == 1) {
        gDaliCmdFlagObj.onlineSearchDevice.store(0);
        return 1;
    }
    return 0;
}

int get_bus_scene() {
    gDaliCmdFlagObj.onlineSearchDevice.store(1);
    if (get_bus_all_scene(bus_cmd_t) == 1) {
        gDaliCmdFlagObj.onlineSearchDevice.store(0);
        return 1;
    }
    return 0;
}

char* mqttReadDevice(uint16_t devType, uint16_t addr, uint16_t channel, const char* msgid) {
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", "readDevRes");
    cJSON_AddStringToObject(root, "msgId", msgid ? msgid : "");
    // strnlen keeps the copy inside the array when the serial number fills it without a
    // terminator; cJSON needs a terminated string.
    std::string sn(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    cJSON_AddStringToObject(root, "gwSn", sn.c_str());
    cJSON* data = cJSON_AddObjectToObject(root, "data");
    // Held until the function returns, because d and iot refer into the registry while the
    // properties are built.
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    channel_device_t* d = find_device(channel, devType, addr, true);
    // If the device is not found, data stays an empty object and the answer is still sent back, so
    // the client gets a reply to its msgId.
    if (d) {
        const device_iot_data_class& iot = d->mDeviceIotData;
        LOG_DEBUG("addr:%d,status:%d,brightValue:%d", addr, d->mDeviceData.status, iot.brightValue);
        char type[8];
        snprintf(type, sizeof type, "%04X", devType);
        cJSON_AddStringToObject(data, "devType", type);
        cJSON_AddNumberToObject(data, "address", addr);
        cJSON_AddNumberToObject(data, "channel", channel);
        std::string dsn(d->mDeviceInfor.devSn, strnlen(d->mDeviceInfor.devSn, sizeof d->mDeviceInfor.devSn));
        cJSON_AddStringToObject(data, "devSn", dsn.c_str());
        cJSON_AddBoolToObject(data, "onlineStatus", d->onoffline ? 1 : 0);
        cJSON* prop = cJSON_AddArrayToObject(data, "property");
        char colour[16];
        snprintf(colour, sizeof colour, "%04X%04X%04X", iot.h_value, iot.s_value, iot.brightValue);
        // The registry keeps colour temperature in mirek; clients get kelvin.
        int kelvin = iot.cct_value ? static_cast<int>(1000000u / iot.cct_value) : 0;
        if (is_gear_type(devType)) add_prop(prop, 20, cJSON_CreateBool(d->mDeviceData.status ? 1 : 0));
        // The comparisons with DEV_TYPE_DIMMER here and DEV_TYPE_RGB below rely on the numeric
        // order of the type constants; a new gear type gets these properties according to where
        // its number falls.
        if (devType >= DEV_TYPE_DIMMER && is_gear_type(devType)) add_prop(prop, 22, cJSON_CreateNumber(iot.brightValue));
        if (devType == DEV_TYPE_CCT) add_prop(prop, 23, cJSON_CreateNumber(kelvin));
        if (devType == DEV_TYPE_RGBW || devType == DEV_TYPE_RGBWA) add_prop(prop, 21, cJSON_CreateNumber(iot.white));
        if (devType == DEV_TYPE_RGBWA) add_prop(prop, 27, cJSON_CreateNumber(iot.amber));
        if (devType >= DEV_TYPE_RGB && is_gear_type(devType)) add_prop(prop, 24, cJSON_CreateString(colour));
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

void identifyDevice(device_infor_class device_infor, uint8_t value) {
    const uint16_t type = device_infor.mDevType;
    const uint16_t channel = device_infor.channel;
    // Channels from 5 up go by radio and the others by DALI frames. Only the radio path uses
    // value, sending it in turn with 0 so that the state changes four times in a row.
    if (channel >= 5) {
        _rf_frame_t rf{channel, static_cast<uint8_t>(device_infor.mDevAddr), 0x0200, 0};
        const uint8_t values[4] = {value, 0, value, 0};
        for (uint8_t v : values) {
            // The sender takes a non-const pointer, so each value gets its own writable copy.
            uint8_t b = v;
            op(&device_report_ops_t::rf_cmd)(rf, &b, 1);
        }
        return;
    }
    uint8_t a;
    if (is_gear_type(type)) {
        // A DALI address byte holds the short address shifted left by one, with the lowest bit set
        // for a command: address 5 gives 11.
        a = static_cast<uint8_t>(2 * device_infor.mDevAddr + 1);
    } else if (type == DEV_TYPE_LOCAL_GROUP) {
        // The local group id is not a DALI group number: blink the DALI group it holds here.
        int g = find_dali_group_of_group(channel, device_infor.mDevAddr);
        // 255 selects the broadcast byte 0xFF instead of a group. Results outside 0 to 15 and 255
        // send nothing.
        if (g == 255) {
            a = 0xFF;
        } else if (g >= 0 && g <= 15) {
            // DALI group addresses start at 0x80 and carry the same command bit: group 3 gives
            // 0x87.
            a = static_cast<uint8_t>(0x80 + 2 * g + 1);
        } else {
            LOG_INFO("identify group:%d holds no DALI group on channel:%d", device_infor.mDevAddr, channel);
            return;
        }
    } else if (type == DEV_TYPE_CHANNEL_ALL) {
        a = 0xFF;
    } else {
        // Types that are neither gear, local group nor whole channel get 24-bit frames, so the
        // payload carries three bytes per command instead of two.
        const uint8_t x = static_cast<uint8_t>(2 * device_infor.mDevAddr + 1);
        const uint8_t p[8] = {0x00, static_cast<uint8_t>(channel), x, 0xFE, 0x00, x, 0xFE, 0x00};
        queue_frame(MCU_CMD_FORWARD_24, p, sizeof p);
        return;
    }
    // After a zero byte and the channel, the same address and command pair is given twice.
    const uint8_t p[6] = {0x00, static_cast<uint8_t>(channel), a, 0x25, a, 0x25};
    queue_frame(MCU_CMD_FORWARD_16, p, sizeof p);
}

namespace {
// The question in flight, so that a late or stray answer is not taken for it.
struct udp_question_t {
    // Guards the question and also the writing of device_iot_data_udp_g, so an answer cannot
    // change the record while it is being copied for the caller.
    std::mutex mu;
    bool open = false;
    device_infor_class asked{};
} g_udp_question;
}  // namespace

void device_udp_status_answer(const char* fromSn, uint16_t devType, uint8_t instanceNo, uint16_t channel,
                              uint16_t address, const device_iot_data_class& data) {
    std::lock_guard<std::mutex> lock(g_udp_question.mu);
    const device_infor_class& q = g_udp_question.asked;
    // All four fields must match the open question; anything else is dropped without touching the
    // record.
    if (!g_udp_question.open || devType != q.mDevType || instanceNo != q.instanceNo || channel != q.channel ||
        address != q.mDevAddr)
        return;
    if (fromSn && strncmp(fromSn, q.devSn, sizeof q.devSn) != 0) return;
    device_iot_data_udp_g.status = data.status;
    device_iot_data_udp_g.brightValue = data.brightValue;
    device_iot_data_udp_g.cct_value = data.cct_value;
    // Closing the question makes a repeated answer have no effect.
    g_udp_question.open = false;
    std::atomic_ref<char>(device_iot_data_udp_g.flag).store(1);
}

device_iot_data_class get_device_status_byUdp(device_infor_class device_infor) {
    {
        std::lock_guard<std::mutex> lock(g_udp_question.mu);
        // The question is opened before it is sent, so that even an immediate answer finds it.
        // There is room for one question only: a new call replaces the one before it.
        g_udp_question.asked = device_infor;
        g_udp_question.open = true;
        std::atomic_ref<char>(device_iot_data_udp_g.flag).store(0);
    }
    cJSON* root = cJSON_CreateObject();
    if (root) {
        std::string own(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
        std::string peer(device_infor.devSn, strnlen(device_infor.devSn, sizeof device_infor.devSn));
        cJSON_AddStringToObject(root, "FromSn", own.c_str());
        // In this message gwSn names the gateway being asked, while FromSn carries this gateway's
        // own serial number.
        cJSON_AddStringToObject(root, "gwSn", peer.c_str());
        cJSON_AddStringToObject(root, "cmd", "readDev");
        cJSON* data = cJSON_AddObjectToObject(root, "data");
        if (device_infor.instanceNo == 0) {
            cJSON_AddNumberToObject(data, "devType", device_infor.mDevType);
        } else {
            char t[8];
            // A non-zero instance is appended to the type as two hex digits: type 0x0102 with
            // instance 3 becomes the string "010203". Without an instance the type is sent as a
            // plain number.
            snprintf(t, sizeof t, "%04X%02X", device_infor.mDevType, device_infor.instanceNo);
            cJSON_AddStringToObject(data, "devType", t);
        }
        cJSON_AddNumberToObject(data, "channel", device_infor.channel);
        cJSON_AddNumberToObject(data, "address", device_infor.mDevAddr);
        char* text = cJSON_Print(root);
        cJSON_Delete(root);
        if (text) {
            op(&device_report_ops_t::multicast)(reinterpret_cast<uint8_t*>(text), static_cast<int>(strlen(text)), 1900,
                                                1);
            free(text);
        }
    }
    // Polls at most 200 times with 10 ms between, about two seconds, without holding the mutex,
    // which the answering thread needs to fill the record.
    for (int i = 0; i < 200 && std::atomic_ref<char>(device_iot_data_udp_g.flag).load() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(g_udp_question.mu);
    // From here a late answer is refused. One that came in after the last poll but before this
    // lock is still returned. Callers must look at flag in the copy: 0 means no answer, and the
    // values are then not for this question.
    g_udp_question.open = false;
    return device_iot_data_udp_g;
}

// instanceNo is ignored here: the first device on the channel with the same type and address is
// the one copied.
device_iot_data_class get_device_data_status(device_infor_class device_infor) {
    LOG_DEBUG("device type:%04X---addr:%d,channel:%d", device_infor.mDevType, device_infor.mDevAddr,
              device_infor.channel);
    return data_status(device_infor, false);
}

device_iot_data_class get_device_data_status_by_instance(device_infor_class device_infor) {
    LOG_DEBUG("device type:%04X---addr:%d,channel:%d,instanceNo:%d", device_infor.mDevType, device_infor.mDevAddr,
              device_infor.channel, device_infor.instanceNo);
    return data_status(device_infor, true);
}
