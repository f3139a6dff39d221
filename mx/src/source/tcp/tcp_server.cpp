// TCP server of the single-bus program (see tcp_server.h). The socket side is the shared server
// of tcp/tcp_link.h; this file holds the port, the restart and the command set.
#include "tcp/tcp_server.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/mqtt_energy_cmd.h"
#include "app/mqtt_group_cmd.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_control.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/command.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/test_knobs.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "tcp/tcp_link.h"
#include "ota/ota_core.h"

// Answers the JSON commands that clients send over TCP. The shared link passes each frame to
// tcp_handle_frame, which checks nesting, parses, reads "gwSn" and "cmd" and calls the matching
// handler; replies go back to the asking client alone. tcp_server_init with flag 0 must run first,
// since it opens the port database that insert_port_db writes to. A port change stores the new
// number and raises server.resetFlag, and a later tcp_server_init with a nonzero flag starts the
// link on it. Flags in server are atomic, while the restart state has its own mutex.
server_t server;

namespace {

constexpr int kDefaultPort = 6060;
constexpr int kMaxClients = 16;
constexpr size_t kReadSize = 16384;
constexpr size_t kFrameLimit = 1048576;
constexpr size_t kTextLimit = 1048576;
// 256 KiB more than the longest text the send functions accept: 1048576 + 262144 = 1310720.
constexpr size_t kSendLimit = kTextLimit + (256u << 10);
// Checked before parsing, because cJSON recurses once per level and deep input would use up stack.
constexpr int kMaxDepth = 64;
constexpr size_t kCmdMax = 64;
constexpr int kMaxEntries = 256;
constexpr int kMaxProperties = 64;

// Set by tcp_port_db_load in tcp_server_init and reused by insert_port_db.
sqlite3* tcpSql = nullptr;
std::mutex restartGatewayMutex;
// Guarded by restartGatewayMutex. Set once a restart thread runs and cleared if the reboot call
// fails.
uint8_t restartGatewayPending = 0;

void link_log(const char* line) { LOG_DEBUG("%s", line); }
void link_end() { server.endFlag.store(1); }
void on_frame(int client, const char* text, size_t len) { tcp_handle_frame(client, text, len); }

// Never destroyed: a thread still handling a frame at exit must not meet a freed server.
tcp_link& link() {
    static tcp_link* l = new tcp_link(tcp_link_config{kMaxClients, kReadSize, kFrameLimit, kSendLimit,
                                      false, on_frame, link_log, link_end});
    return *l;
}

// A null object gives a null item, and the cJSON type tests accept null, so callers can chain
// lookups without checks. Keys match without regard to case.
cJSON* item(const cJSON* o, const char* key) { return o ? cJSON_GetObjectItem(o, key) : nullptr; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A string shorter than n gives false, because its terminator is no hex digit and ends the loop.
bool hex_digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!is_hex(s[i])) return false;
    return true;
}

// High byte first: 0x03E8 is stored as 03 E8.
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The low 16 bits of a number (0 for one outside the int range).
uint16_t low16(const cJSON* it) { return static_cast<uint16_t>(number_clamp(it->valuedouble, INT32_MIN, INT32_MAX)); }

// Brackets outside strings at most kMaxDepth deep, every string closed, every bracket closed.
bool nesting_ok(const char* s, size_t len) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = s[i];
        if (in_string) {
            // Skips the escaped character, so a quote after a backslash does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            // A closing bracket without an opening one is refused. The two kinds share one
            // counter, so "[}" gets through here and is left to the parser.
            if (--depth < 0) return false;
        }
    }
    return !in_string && depth == 0;
}

// Reads at most 16 characters, so a serial without a terminator is cut there.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16)); }

// The tree stays with the caller; just the printed text is freed here. If printing fails, the
// client gets no reply.
void reply(int client, cJSON* o, bool echo = false) {
    char* out = cJSON_Print(o);
    if (!out) return;
    if (echo) printf("[%s][%d]out:%s\n", "tcp_handle_frame", __LINE__, out);
    tcp_message_to_one_client(client, out, static_cast<int>(strlen(out)));
    cJSON_free(out);
}

// Takes over the text and releases it with free. A null text means no reply.
void reply_text(int client, char* out, bool echo = false) {
    if (!out) return;
    if (echo) printf("[%s][%d]out:%s\n", "tcp_handle_frame", __LINE__, out);
    tcp_message_to_one_client(client, out, static_cast<int>(strlen(out)));
    free(out);
}

// Returns null if memory runs out; callers hold the result in a cjson_ptr and give up on null.
cJSON* base_reply(const char* cmd) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddStringToObject(o, "cmd", cmd);
    cJSON_AddStringToObject(o, "gwSn", own_sn().c_str());
    return o;
}

// ---- restart ----

void tcp_restart_gateway_route() {
    sleep(2);  // the reply leaves first
    // Flushes file system buffers, so that data written shortly before is not lost in the reboot.
    sync();
    int rc = ota_reboot();
    if (rc != 0) {
        FLOG(HISTORY_TYPE_SYSTEM, "tcp restart gateway failed:%d", rc);
        // The reboot did not happen, so the flag is cleared and a later request can try again. On
        // success it stays set.
        std::lock_guard<std::mutex> g(restartGatewayMutex);
        restartGatewayPending = 0;
    }
}

// True means a restart is under way, whether this call began it or an earlier one did. The request
// must name this gateway's own serial; an empty one is refused.
bool restart_gateway(const char* sn) {
    if (!sn[0] || own_sn() != sn) return false;
    // Held until the flag is set below. Otherwise a quick failure in the new thread could clear
    // the flag first and leave it set for good.
    std::lock_guard<std::mutex> g(restartGatewayMutex);
    if (restartGatewayPending) return true;
    try {
        std::thread(tcp_restart_gateway_route).detach();
    } catch (...) {
        FLOG(HISTORY_TYPE_SYSTEM, "create tcp restart thread failed:%d", -1);
        return false;
    }
    restartGatewayPending = 1;
    return true;
}

// ---- sensor enable ----

void cmd_set_sensor(int client, const cJSON* root, const char* sn) {
    // Any request gets an answer: a field that fails its check leaves ack false, and the fields of
    // the right type are echoed as they were sent.
    const cJSON* t = item(root, "devType");
    const cJSON* c = item(root, "channel");
    const cJSON* a = item(root, "address");
    const cJSON* v = item(root, "value");
    bool ack = false;
    long long channel = 0, address = 0;
    if (cJSON_IsString(t) && t->valuestring && own_sn() == sn && json_int_in(c, 0, 65535, &channel) &&
        json_int_in(a, 0, 63, &address) && cJSON_IsBool(v)) {
        const char* s = t->valuestring;
        const size_t n = strlen(s);
        int instance = 0;
        // Four digits are the type alone; six add an instance from 01 to 20 hex. "030102" with
        // address 5 means type 0x0301, instance 2 and the stored address 0x0205, while "030100" is
        // refused.
        bool ok = (n == 4 || n == 6) && hex_digits(s, n);
        if (ok && n == 6) {
            instance = hexStrToInt(s + 4, 2);
            ok = instance >= 1 && instance <= 32;
        }
        const uint16_t type = ok ? static_cast<uint16_t>(hexStrToInt(s, 4)) : 0;
        if (ok && is_sensor_type(type)) {
            sensor_t sensor{};
            sensor.devType = type;
            sensor.channel = static_cast<uint16_t>(channel);
            sensor.address = static_cast<uint16_t>(address | (instance << 8));
            safe_str_copy(reinterpret_cast<char*>(sensor.gwSn), sizeof sensor.gwSn, sn);
            sensor.status = cJSON_IsTrue(v) ? 1 : 0;
            // set_sensor_onoff reports success as 0.
            ack = set_sensor_onoff(sensor, 1) == 0;
        }
    }
    cjson_ptr o(base_reply("setSensorOnOffRes"));
    if (!o) return;
    if (cJSON_IsString(t) && t->valuestring) cJSON_AddStringToObject(o.get(), "devType", t->valuestring);
    if (cJSON_IsNumber(c)) cJSON_AddNumberToObject(o.get(), "channel", c->valuedouble);
    if (cJSON_IsNumber(a)) cJSON_AddNumberToObject(o.get(), "address", a->valuedouble);
    cJSON_AddBoolToObject(o.get(), "ack", ack ? 1 : 0);
    reply(client, o.get());
}

// ---- device list and read ----

void add_prop(cJSON* arr, int dpid, const char* dataType, cJSON* value, const char* key) {
    // Takes over value, so it must be deleted if the entry cannot be created. A null value leaves
    // the key out, which is how input devices list properties without a reading.
    cJSON* o = cJSON_CreateObject();
    if (!o) {
        cJSON_Delete(value);
        return;
    }
    cJSON_AddNumberToObject(o, "dpid", dpid);
    if (dataType) cJSON_AddStringToObject(o, "dataType", dataType);
    if (value) cJSON_AddItemToObject(o, key, value);
    cJSON_AddItemToArray(arr, o);
}

// The gear properties in the order of its type; with_type adds "dataType".
void gear_props(cJSON* arr, const public_device_t* r, bool with_type) {
    const uint16_t type = r->mDeviceInfor.mDevType;
    const device_iot_data_class& iot = r->mDeviceIotData;
    // Without with_type a null type text reaches add_prop, which then omits "dataType".
    auto add = [&](int dpid, const char* dt, cJSON* v) { add_prop(arr, dpid, with_type ? dt : nullptr, v, "presentValue"); };
    add(20, "bool", cJSON_CreateBool(iot.status ? 1 : 0));
    // Type 0x0100 has on/off and nothing else. The later tests add to the list: 0x0102 gives 20,
    // 22, 23 and 0x0106 gives 20, 22, 24, 27, 21.
    if (type == 0x0100) return;
    add(22, "uint16", cJSON_CreateNumber(iot.bright_value));
    if (type == 0x0102) add(23, "uint16", cJSON_CreateNumber(iot.cct_value));
    if (type >= 0x0103) {
        char colour[16];
        // Three 16-bit parts as twelve hex digits: 120, 1000 and 500 give "007803E801F4".
        snprintf(colour, sizeof colour, "%04X%04X%04X", iot.h_value, iot.s_value, iot.v_value);
        add(24, "string", cJSON_CreateString(colour));
    }
    if (type == 0x0105) add(21, "uint8", cJSON_CreateNumber(iot.white));
    if (type == 0x0106) {
        add(27, "uint8", cJSON_CreateNumber(iot.amber));
        add(21, "uint8", cJSON_CreateNumber(iot.white));
    }
}

// Devices that are neither gear nor one of these types are left out of the getDevices reply.
bool is_listed_input(uint16_t t) {
    switch (t) {
        case 0x0201: case 0x0202: case 0x0300: case 0x0301: case 0x0302: case 0x0304: case 0x0306: case 0x0308:
            return true;
        default:
            return false;
    }
}

// The name in the registry is the starting value; a name found in the database replaces it. Both
// copies are limited to 64 bytes.
void add_name(cJSON* o, const public_device_t* r) {
    char name[128] = {};
    safe_str_copy(name, 64, r->mDeviceInfor.devName);
    char stored[128] = {};
    if (find_device_name_sql(r->mDeviceInfor, stored, 0) == 1) {
        safe_str_copy(name, 64, stored);
        LOG_DEBUG("nameBuff:%s", name);
    }
    cJSON_AddStringToObject(o, "name", name);
}

void cmd_get_devices(int client) {
    cjson_ptr o(base_reply("getDevicesRes"));
    if (!o) return;
    cJSON* list = cJSON_AddArrayToObject(o.get(), "devices");
    LOG_DEBUG("[%s]...gearSum:%d,deviceNum:%d", "getDevices", device_public.gearSum, device_public.deviceNum);
    // Held for the whole walk, database name lookups included, because the loop reads live
    // registry nodes. The reply is sent after the unlock, so a slow client does not hold the lock.
    device_lock_entry();
    public_device_t* head = public_device_mutex.public_device;
    if (head && list) {
        LOG_DEBUG("[%s]...exited devices!", "getDevices");
        // The list is a ring and the head node is its anchor, so the walk starts after it and ends
        // on reaching it again.
        for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
            const public_device_t* r = device_of(n);
            const uint16_t type = r->mDeviceInfor.mDevType;
            const bool gear = is_gear_type(type);
            if (!gear && !is_listed_input(type)) continue;
            cJSON* e = cJSON_CreateObject();
            // Leaves by break and not by return, so that the unlock below still runs and the
            // entries gathered so far are sent.
            if (!e) break;
            cJSON_AddItemToArray(list, e);
            const uint16_t addr = r->mDeviceInfor.mDevAddr;
            char t[12];
            // An input device keeps its instance in the high byte of the address. Type 0x0301 at
            // 0x0203 goes out as "030102" with address 3, while gear shows its address whole.
            if (!gear && (addr >> 8) != 0)
                snprintf(t, sizeof t, "%04X%02X", type, addr >> 8);
            else
                snprintf(t, sizeof t, "%04X", type);
            if (gear) LOG_DEBUG("devtype:%04X", type);
            cJSON_AddStringToObject(e, "devType", t);
            cJSON_AddNumberToObject(e, "channel", r->mDeviceInfor.channel);
            cJSON_AddNumberToObject(e, "address", gear ? addr : (addr & 0xFF));
            cJSON_AddStringToObject(e, "status", r->onoffline ? "online" : "offline");
            add_name(e, r);
            cJSON* props = cJSON_AddArrayToObject(e, "property");
            if (gear) {
                gear_props(props, r, true);
            } else if (type == 0x0201) {
                add_prop(props, 20, "bool", nullptr, nullptr);
            } else if (type == 0x0202) {
                add_prop(props, 22, "uint16", nullptr, nullptr);
            } else {
                // The remaining input types list the three event dpids without a value.
                for (int dpid : {1, 3, 2}) add_prop(props, dpid, "bool", nullptr, nullptr);
            }
        }
        LOG_DEBUG("[%s]...exited devices end!", "getDevices");
    }
    device_unlock_entry();
    reply(client, o.get());
}

// Looks for gear on channel 0. Without a "device" object the search runs with type and address 0,
// and a device that is not found gives a reply without "status" and "property". A type text under
// four characters gets no reply at all.
void cmd_read_device(int client, const cJSON* root) {
    const cJSON* dev = item(root, "device");
    uint16_t type = 0, addr = 0;
    if (cJSON_IsObject(dev)) {
        const cJSON* t = item(dev, "devType");
        const char* s = cJSON_IsString(t) && t->valuestring ? t->valuestring : "";
        if (strlen(s) < 4) return;
        type = static_cast<uint16_t>(hexStrToInt(s, 4));
        const cJSON* a = item(dev, "address");
        if (cJSON_IsNumber(a)) addr = low16(a);
        if (strlen(s) > 5) {
            const int instance = hexStrToInt(s + 4, 2);
            // The instance replaces the high byte of the address: address 3 with instance 2
            // becomes 0x0203. An instance outside 1 to 32 is ignored.
            if (instance >= 1 && instance <= 32) addr = static_cast<uint16_t>((addr & 0xFF) | instance << 8);
        }
    }
    LOG_DEBUG("[%s]...gearSum:%d,deviceNum:%d", "readDevice", device_public.gearSum, device_public.deviceNum);
    cjson_ptr o(base_reply("readDeviceRes"));
    if (!o) return;
    cJSON* d = cJSON_AddObjectToObject(o.get(), "device");
    char t[8];
    snprintf(t, sizeof t, "%04X", type);
    cJSON_AddStringToObject(d, "devType", t);
    cJSON_AddNumberToObject(d, "channel", 0);
    cJSON_AddNumberToObject(d, "address", addr);
    device_lock_entry();
    public_device_t* head = public_device_mutex.public_device;
    if (head)
        for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
            const public_device_t* r = device_of(n);
            // Type and address must both match, and the loop stops at the first hit.
            if (!is_gear_type(r->mDeviceInfor.mDevType) || r->mDeviceInfor.channel != 0 ||
                r->mDeviceInfor.mDevType != type || r->mDeviceInfor.mDevAddr != addr)
                continue;
            LOG_DEBUG("devtype:%04X", type);
            cJSON_AddStringToObject(d, "status", r->onoffline ? "online" : "offline");
            gear_props(cJSON_AddArrayToObject(d, "property"), r, false);
            break;
        }
    LOG_DEBUG("[%s]...exited devices end!", "readDevice");
    device_unlock_entry();
    reply(client, o.get());
}

// ---- controls ----

// One property into the control buffer and mask. The mask bit is set even when the value is
// missing or of another type (the buffer then stays as it was); a text that is no colour is not.
void fill(const cJSON* p, uint8_t* buf, uint32_t* mask, bool group) {
    // The buffer needs 32 bytes: on/off at 0, brightness at 1 and 2, colour temperature at 3 and
    // 4, white at 5, amber at 6, colour text from 13. Repeated calls add to the same buffer and
    // mask, and a dpid given twice keeps its last value.
    const cJSON* d = item(p, "dpid");
    // The range is checked on the double, before the cast to int.
    if (!cJSON_IsNumber(d) || d->valuedouble < 0 || d->valuedouble >= 28) return;
    const int dpid = static_cast<int>(d->valuedouble);
    const cJSON* v = item(p, "value");
    const bool number = cJSON_IsNumber(v);
    switch (dpid) {
        case 20:
            *mask |= 1u << BIT_DPID_ONOFF;
            if (cJSON_IsBool(v)) buf[0] = cJSON_IsTrue(v) ? 1 : 0;
            break;
        case 22:
            *mask |= 1u << BIT_DPID_DIMMER;
            if (number) put_be16(buf + 1, low16(v));
            break;
        case 23:
            *mask |= 1u << BIT_DPID_CCT;
            if (number) put_be16(buf + 3, low16(v));
            if (group) {
                LOG_DEBUG("VALUE:%d", number ? static_cast<int>(low16(v)) : 0);
                LOG_DEBUG("BIT_DPID_CCT H:%02X", buf[3]);
                LOG_DEBUG("BIT_DPID_CCT L:%02X", buf[4]);
            }
            break;
        case 21:
            *mask |= 1u << BIT_DPID_W;
            if (number) buf[5] = static_cast<uint8_t>(low16(v));
            break;
        case 27:
            *mask |= 1u << BIT_DPID_AMBER;
            if (number) buf[6] = static_cast<uint8_t>(low16(v));
            break;
        case 24:
            // The first twelve characters must be hex digits, otherwise neither the mask nor the
            // buffer changes.
            if (cJSON_IsString(v) && !(v->valuestring && strlen(v->valuestring) >= 12 && hex_digits(v->valuestring, 12)))
                break;
            *mask |= 1u << BIT_DPID_RGB;
            // At most 19 characters from offset 13 end exactly at byte 32, the end of the callers'
            // buffers.
            if (cJSON_IsString(v)) memcpy(buf + 13, v->valuestring, strnlen(v->valuestring, 19));
            break;
        default:
            break;
    }
}

void input_event(const device_infor_class& d, uint8_t dpid, const cJSON* value, const char* sn) {
    // A missing value, or one that is not a number, is passed on as 0.
    const uint16_t v = cJSON_IsNumber(value) ? low16(value) : 0;
    if (is_sensor_type(d.mDevType)) {
        // Big-endian type, channel and address, then the dpid at 6, the value at 7 and 8, a zero
        // at 9 and the serial from 10. The serial has no terminator; the length passed on marks
        // its end, so 16 characters make a frame of 26 bytes.
        uint8_t frame[10 + 22] = {};
        put_be16(frame, d.mDevType);
        put_be16(frame + 2, d.channel);
        put_be16(frame + 4, d.mDevAddr);
        frame[6] = dpid;
        put_be16(frame + 7, v);
        frame[9] = 0;
        const size_t n = strnlen(sn, 16);
        memcpy(frame + 10, sn, n);
        sensorFrameWrite(frame, static_cast<uint16_t>(10 + n));
        LOG_DEBUG("udp illum value:%d", v);
        return;
    }
    panel_t panel{};
    panel.devType = d.mDevType;
    panel.channel = d.channel;
    panel.address = d.mDevAddr;
    safe_str_copy(panel.gwSn, sizeof panel.gwSn, sn);
    panelKey_t key{};
    // For a panel the value is the key number, of which the low eight bits are kept.
    key.keyNo = static_cast<uint8_t>(v);
    pane_dpid_t ev{};
    ev.dpid = dpid;
    panel_action_handle(panel, key, ev, 0, PANEL_CONTRL_BY_DEVICE);
}

// Sends one package per gear device, then a broadcast if the last entry asks for it, then an end
// marker. A malformed entry is skipped without affecting the others. A "devices" that is no array
// or has over 256 entries gets no reply; otherwise ack is true and tells that the request was
// processed, not what each device did.
void cmd_write_devices(int client, const cJSON* root, const char* sn) {
    const cJSON* devices = item(root, "devices");
    if (!cJSON_IsArray(devices)) {
        LOG_DEBUG("invalid writeDevices request: devices is not array");
        return;
    }
    const int size = cJSON_GetArraySize(devices);
    if (size > kMaxEntries) {
        LOG_DEBUG("writeDevices count too large:%d", size);
        return;
    }
    LOG_DEBUG("arrySize:%d", size);
    // The last accepted entry is kept, because the broadcast and the end marker after the loop are
    // sent with its data.
    device_infor_class last{};
    uint8_t lastBuf[32] = {};
    uint32_t lastMask = 0;
    int handled = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, devices) {
        if (!cJSON_IsObject(e)) continue;
        const cJSON* t = item(e, "devType");
        if (!cJSON_IsString(t) || !t->valuestring || strlen(t->valuestring) < 4 || !hex_digits(t->valuestring, 4))
            continue;
        const cJSON* props = item(e, "property");
        if (!cJSON_IsArray(props) || cJSON_GetArraySize(props) > kMaxProperties) continue;
        device_infor_class d{};
        d.mDevType = static_cast<uint16_t>(hexStrToInt(t->valuestring, 4));
        const cJSON* a = item(e, "address");
        if (cJSON_IsNumber(a)) d.mDevAddr = low16(a);
        if (strlen(t->valuestring) >= 6 && hex_digits(t->valuestring + 4, 2)) {
            const int instance = hexStrToInt(t->valuestring + 4, 2);
            if (instance >= 1 && instance <= 32) d.mDevAddr = static_cast<uint16_t>((d.mDevAddr & 0xFF) | instance << 8);
        }
        const cJSON* c = item(e, "channel");
        if (cJSON_IsNumber(c)) d.channel = low16(c);
        uint8_t buf[32] = {};
        uint32_t mask = 0;
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, props) {
            if (!cJSON_IsObject(p)) continue;
            // All properties of one device gather in a single buffer and mask, so they leave as
            // one package after the inner loop.
            fill(p, buf, &mask, false);
            const cJSON* dp = item(p, "dpid");
            if (cJSON_IsNumber(dp)) {
                const double x = dp->valuedouble;
                // These dpids are input events and are raised at once, in the order given; fill
                // has no case for them and leaves the buffer alone.
                if (x == 1 || x == 2 || x == 3 || x == 5) input_event(d, static_cast<uint8_t>(x), item(p, "value"), sn);
            }
        }
        if (is_gear_type(d.mDevType)) device_frame_deal(d, buf, mask, CONTRL_CMD_PACKAGE, CONTRL_BY_OBJCT_IDLE);
        last = d;
        memcpy(lastBuf, buf, sizeof buf);
        lastMask = mask;
        ++handled;
    }
    // Type "FFFF" in the last accepted entry selects the broadcast. last starts zeroed, so an
    // empty list does not trigger it.
    if (last.mDevType == 0xFFFF)
        device_frame_deal(last, lastBuf, lastMask, CONTRL_CMD_BROADCAST, CONTRL_BY_OBJCT_IDLE);
    // The end marker carries an empty mask and must follow the packages it closes. With no
    // accepted entry there is nothing to close.
    if (handled > 0) {
        device_frame_deal(last, lastBuf, 0, CONTRL_CMD_PACKAGE_END, CONTRL_BY_OBJCT_IDLE);
        LOG_DEBUG("deal packageEnd");
    }
    cjson_ptr o(base_reply("writeDevices"));
    if (!o) return;
    cJSON_AddBoolToObject(o.get(), "ack", 1);
    reply(client, o.get());
}

void cmd_write_group(int client, const cJSON* root) {
    const cJSON* g = item(root, "groupId");
    const cJSON* props = item(root, "property");
    long long id = 0;
    // A bad request is answered with ack false and the group number as sent, or -1 if it was no
    // number.
    if (!json_int_in(g, 0, 65535, &id) || !cJSON_IsArray(props) || cJSON_GetArraySize(props) > kMaxProperties) {
        cjson_ptr o(base_reply("writeGroupRes"));
        if (!o) return;
        cJSON_AddNumberToObject(o.get(), "groupId", cJSON_IsNumber(g) ? g->valuedouble : -1);
        cJSON_AddBoolToObject(o.get(), "ack", 0);
        reply(client, o.get());
        return;
    }
    uint8_t buf[32] = {};
    uint32_t mask = 0;
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, props) {
        const cJSON* d = item(p, "dpid");
        if (cJSON_IsNumber(d) && (d->valuedouble == 25 || d->valuedouble == 26)) continue;
        fill(p, buf, &mask, true);
    }
    // One call covers all the properties gathered above. The group is addressed on channel 0, and
    // the reply names that channel too.
    group_device_control(0, static_cast<uint16_t>(id), mask, buf, CONTRL_BY_OBJCT_IDLE);
    cjson_ptr o(base_reply("writeGroupRes"));
    if (!o) return;
    cJSON_AddNumberToObject(o.get(), "channel", 0);
    cJSON_AddNumberToObject(o.get(), "groupId", static_cast<double>(id));
    cJSON_AddBoolToObject(o.get(), "ack", 1);
    reply(client, o.get());
}

void cmd_write_scenes(int client, const cJSON* root) {
    const cJSON* c = item(root, "channel");
    const cJSON* s = item(root, "sceneId");
    // A missing channel or scene counts as 0. The scene keeps its low byte, so 258 becomes 2, and
    // the reply shows the number actually used.
    const uint16_t channel = cJSON_IsNumber(c) ? low16(c) : 0;
    const int scene = cJSON_IsNumber(s) ? (low16(s) & 0xFF) : 0;
    scene_device_control(channel, scene, CONTRL_BY_OBJCT_IDLE);
    cjson_ptr o(base_reply("writeSceneRes"));
    if (!o) return;
    cJSON_AddNumberToObject(o.get(), "channel", channel);
    cJSON_AddNumberToObject(o.get(), "sceneId", scene);
    cJSON_AddBoolToObject(o.get(), "ack", 1);
    reply(client, o.get());
}

void cmd_get_energy(int client, const cJSON* root) {
    const cJSON* items = item(root, "data");
    // "data" may be absent, which gives an empty list in the reply. If it is present but no array,
    // or too long, the request is dropped without an answer.
    if (items && (!cJSON_IsArray(items) || cJSON_GetArraySize(items) > kMaxEntries)) return;
    cjson_ptr o(base_reply("getEnergyRes"));
    if (!o) return;
    cJSON* data = cJSON_AddArrayToObject(o.get(), "data");
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, items) {
        if (!cJSON_IsObject(it)) continue;
        device_infor_class d{};
        const cJSON* t = item(it, "devType");
        if (cJSON_IsString(t) && t->valuestring) d.mDevType = static_cast<uint16_t>(hexStrToInt(t->valuestring, 4));
        const cJSON* c = item(it, "channel");
        const cJSON* a = item(it, "address");
        if (cJSON_IsNumber(c)) d.channel = low16(c);
        if (cJSON_IsNumber(a)) d.mDevAddr = low16(a);
        cJSON* e = energy_reply_entry(d, item(it, "condition"), 24);
        // data takes over the entry. A null entry is skipped, so the reply can hold fewer entries
        // than the request.
        if (e) cJSON_AddItemToArray(data, e);
    }
    reply(client, o.get());
}

}  // namespace

bool tcp_restart_pending() {
    std::lock_guard<std::mutex> g(restartGatewayMutex);
    return restartGatewayPending != 0;
}

int insert_port_db(int port) { return tcp_port_db_store(tcpSql, port); }

int tcp_message_to_client(const char* text, int len) {
    // The sign is tested before the cast, since a negative length would turn into a huge size_t.
    if (!text || len < 0 || static_cast<size_t>(len) > kTextLimit) return -1;
    return link().send_all(text, static_cast<size_t>(len));
}

int tcp_message_to_one_client(int client, const char* text, int len) {
    if (!text || len < 0 || static_cast<size_t>(len) > kTextLimit) return -1;
    return link().send_one(client, text, static_cast<size_t>(len));
}

// Flag 0 is the first start: it clears the flags and loads the port, with 6060 as the default. Any
// other value is a restart, which keeps the port already in server.port.
void tcp_server_init(uint8_t flag) {
    if (flag == 0) {
        server.resetFlag.store(0);
        server.endFlag.store(0);
        server.port.store(tcp_port_db_load(&tcpSql, "/tcpServer.db", kDefaultPort));
    } else {
        // The same link object is used again, so its previous run must have ended before start is
        // called.
        link().join();
    }
    server.server_thread_run.store(1);
    // Cleared after the join, so that an end reported by the previous run through link_end does
    // not count against the new one.
    server.endFlag.store(0);
    if (link().start(server.port.load()) != 0) {
        // A failed start leaves the run flag at 0 and the socket at -1.
        server.server_thread_run.store(0);
        server.sock.store(-1);
        return;
    }
    server.sock.store(link().listen_fd());
    server.addr.sin_family = AF_INET;
    server.addr.sin_port = htons(static_cast<uint16_t>(server.port.load()));
}

// Asks the link to stop and returns without joining it; the join is done by a later
// tcp_server_init with a nonzero flag.
void tcp_server_destroy() {
    server.server_thread_run.store(0);
    link().request_stop();
}

void tcp_handle_frame(int client, const char* text, size_t len) {
    if (!nesting_ok(text, len)) {
        LOG_DEBUG("invalid tcp json nesting");
        return;
    }
    // Takes the length, so the frame needs no terminator. cmd below points into this tree, which
    // lives until the function returns.
    cjson_ptr root(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsObject(root.get())) return;
    char sn[17] = {};
    const cJSON* g = item(root.get(), "gwSn");
    // A missing serial stays an empty string; the handlers that need this gateway's serial compare
    // it themselves.
    if (cJSON_IsString(g) && g->valuestring) safe_str_copy(sn, sizeof sn, g->valuestring);
    const cJSON* c = item(root.get(), "cmd");
    if (!cJSON_IsString(c) || !c->valuestring || strlen(c->valuestring) > kCmdMax) return;
    const char* cmd = c->valuestring;
    LOG_DEBUG("tcp cmd:%.64s", cmd);
    if (strcmp(cmd, "moditfyTcpPort") == 0) {
        const cJSON* port = item(root.get(), "port");
        // Needs this gateway's own serial and a valid port, tested as a double before the cast.
        // The command has no reply in any case.
        if (own_sn() != sn || !cJSON_IsNumber(port) || !tcp_port_valid(port->valuedouble)) return;
        // The server moves only once the port is on disk.
        const int next = static_cast<int>(port->valuedouble);
        if (insert_port_db(next) != 0) return;
        // The port is stored before the flag is raised, so a thread that sees the flag also reads
        // the new port.
        server.port.store(next);
        server.resetFlag.store(1);
    } else if (strcmp(cmd, "getTcpPort") == 0) {
        // Built by hand and not with base_reply, because "gwSn" repeats the serial of the request
        // here.
        cjson_ptr o(cJSON_CreateObject());
        if (!o) return;
        cJSON_AddStringToObject(o.get(), "cmd", "getTcpPorttRes");
        cJSON_AddStringToObject(o.get(), "gwSn", sn);
        cJSON_AddNumberToObject(o.get(), "port", server.port.load());
        reply(client, o.get(), true);
    } else if (strcmp(cmd, "restartGateway") == 0) {
        // The restart thread sleeps two seconds first, which leaves time for the reply below to go
        // out.
        const bool ack = restart_gateway(sn);
        cjson_ptr o(base_reply("restartGatewayRes"));
        if (!o) return;
        cJSON_AddBoolToObject(o.get(), "ack", ack ? 1 : 0);
        reply(client, o.get());
    } else if (strcmp(cmd, "setSensorOnOff") == 0) {
        cmd_set_sensor(client, root.get(), sn);
    } else if (strcmp(cmd, "getDevices") == 0) {
        cmd_get_devices(client);
    } else if (strcmp(cmd, "readDevice") == 0) {
        cmd_read_device(client, root.get());
    } else if (strcmp(cmd, "writeDevices") == 0) {
        cmd_write_devices(client, root.get(), sn);
    } else if (strcmp(cmd, "getGroups") == 0) {
        // reply_text frees the list after sending it.
        reply_text(client, getGroupDeviceList(nullptr));
    } else if (strcmp(cmd, "writeGroup") == 0) {
        cmd_write_group(client, root.get());
    } else if (strcmp(cmd, "getScenes") == 0) {
        reply_text(client, getSceneList(nullptr), true);
    } else if (strcmp(cmd, "writeScenes") == 0) {
        cmd_write_scenes(client, root.get());
    } else if (strcmp(cmd, "getEnergy") == 0) {
        cmd_get_energy(client, root.get());
    }
}
