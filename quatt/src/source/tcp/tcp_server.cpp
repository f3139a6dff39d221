// TCP JSON server of the four-channel program (see tcp_server.h). The socket side is the shared
// server of tcp/tcp_link.h; this file holds the port, the command set and its answers.
#include "tcp/tcp_server.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/device_control.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "tcp/tcp_link.h"

// Text from the shared link enters through on_frame and tcp_handle_frame, which parses it, selects
// a command by exact name and calls the device, group, scene or panel modules. Answers are built
// as cJSON trees or ready-made text and leave through tcp_message_to_client, so a reply reaches
// the clients of the link and not just the one that asked. This object carries the port, flags and
// listening socket between the link's callbacks and the rest of the program. tcp_server_init loads
// the port and opens its database, so it has to run before a port change can be stored.
server_t server;

namespace {

constexpr int kDefaultPort = 6060;
constexpr size_t kFrameLimit = 1048576;
// Enough for a building controller and a few scripts, and far from the process's descriptor
// limit, which the broker's clients share.
constexpr int kMaxClients = 32;
// 1048576 + 262144 = 1310720 bytes: the send limit stays 256 KiB above the frame limit if that one
// is changed.
constexpr size_t kSendLimit = kFrameLimit + (256u << 10);
// Layout as fill_dpid writes it: byte 0 on/off, 1-2 level, 3-4 colour temperature, 5 white, 6
// amber, 13-24 colour text. The last byte used is 24, so 32 must not be cut below 25.
constexpr int kControlBlockSize = 32;

// Filled in through its address by tcp_port_db_load in tcp_server_init and used later by
// insert_port_db.
sqlite3* tcpSql = nullptr;

void link_log(const char* line) { LOG_DEBUG("%s", line); }
void link_end() { server.endFlag.store(1); }
// The length is ignored: the print and the parser both stop at the terminating NUL, so a zero byte
// inside a frame would end the text there.
void on_frame(int, const char* text, size_t) {
    printf("[%s]-----data:%s\n", "tcp_server_parse", text);
    tcp_handle_frame(text);
}

// Never destroyed: a thread still handling a frame at exit must not meet a freed server.
tcp_link& link() {
    // The first caller creates the link; initialisation of a local static is thread-safe, so two
    // threads arriving together still share one object.
    static tcp_link* l = new tcp_link(tcp_link_config{kMaxClients, kFrameLimit, kFrameLimit, kSendLimit,
                                      true, on_frame, link_log, link_end});
    return *l;
}

// cJSON_GetObjectItem ignores the case of the key and gives null for a missing key or a null
// object. The cJSON_Is... checks accept null, so results can go straight into them.
cJSON* item(const cJSON* o, const char* key) { return cJSON_GetObjectItem(o, key); }

// The length is bounded by the array, so a serial that fills boardSn without a terminating NUL is
// still read correctly.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn)); }

// Printed formatted and sent to every client.
void answer(cJSON* reply, bool echo) {
    char* out = cJSON_Print(reply);
    // Printing allocates the text and gives null when memory runs out; the clients then get no
    // answer.
    if (!out) return;
    if (echo) printf("[%s][%d]out:%s\n", "tcp_handle_frame", __LINE__, out);
    tcp_message_to_client(out, static_cast<int>(strlen(out)));
    cJSON_free(out);
}

// Takes ownership of the text, so callers can pass a freshly built list straight in and must not
// use it afterwards. Null sends nothing.
void answer_text(char* out, bool echo) {
    if (!out) return;
    if (echo) printf("[%s][%d]out:%s\n", "tcp_handle_frame", __LINE__, out);
    tcp_message_to_client(out, static_cast<int>(strlen(out)));
    free(out);
}

// High byte first: 1000 is 0x03E8 and is stored as 0x03, 0xE8. Bits above the low 16 are dropped.
void put_u16(uint8_t* p, long long v) {
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// One data point into the control value block; false for data points it does not carry.
bool fill_dpid(long long dpid, const cJSON* value, uint8_t* block, uint32_t* mask, bool log_cct) {
    // The result tells whether the data point is a control value, not whether it was accepted. A
    // bad value leaves block and mask as they were and still returns true, so cmd_write_devices
    // does not go on to try it as an event.
    long long v = 0;
    switch (dpid) {
        case 20:
            // Only JSON true or false counts; a number 1 sets no mask bit and so leaves the on/off
            // state out of the command.
            if (!cJSON_IsBool(value)) return true;
            block[0] = cJSON_IsTrue(value) ? 1 : 0;
            *mask |= 1u << BIT_DPID_ONOFF;
            return true;
        case 22:
            if (!json_int_in(value, 0, 65535, &v)) return true;
            put_u16(block + 1, v);
            *mask |= 1u << BIT_DPID_DIMMER;
            return true;
        case 23:
            if (!json_int_in(value, 0, 65535, &v)) return true;
            put_u16(block + 3, v);
            if (log_cct) {
                LOG_DEBUG("VALUE:%d", static_cast<int>(v));
                LOG_DEBUG("BIT_DPID_CCT H:%02X", block[3]);
                LOG_DEBUG("BIT_DPID_CCT L:%02X", block[4]);
            }
            *mask |= 1u << BIT_DPID_CCT;
            return true;
        case 21:
        case 27:
            if (!json_int_in(value, 0, 255, &v)) return true;
            block[dpid == 21 ? 5 : 6] = static_cast<uint8_t>(v);
            *mask |= 1u << (dpid == 21 ? BIT_DPID_W : BIT_DPID_AMBER);
            return true;
        case 24:
            // The colour is three groups of four characters, the form cmd_get_devices reports. It
            // is copied as text without a NUL, and characters after the twelfth are dropped.
            if (!cJSON_IsString(value) || !value->valuestring || strlen(value->valuestring) < 12) return true;
            memcpy(block + 13, value->valuestring, 12);
            *mask |= 1u << BIT_DPID_RGB;
            return true;
        default:
            return false;
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A key or sensor event asked for by a client, as if the device had sent it.
void inject_event(uint16_t type, uint16_t channel, uint8_t address, uint8_t instance, uint8_t dpid,
                  const cJSON* value, const char* gwSn) {
    long long v = 0;
    // Motion and light sensors go out as a byte record through sensorFrameWrite; other types are
    // treated as panels and call the key handler directly.
    if (type == DEV_TYPE_MOTION || type == DEV_TYPE_ILLUMINANCE) {
        // A missing or out-of-range value becomes 0, and the event is still raised.
        if (!json_int_in(value, 0, 65535, &v)) v = 0;
        // Record: type (0-1), channel (2-3), address (4), instance (5), data point (6), value
        // (7-8), a zero byte (9), then the serial without a NUL. A 12-character serial makes 22
        // bytes.
        uint8_t rec[10 + 16];
        // The caller's buffer can hold 17 characters, while the record has room for 16; this cap
        // keeps the copy inside it.
        size_t sn = strnlen(gwSn, 16);
        put_u16(rec, type);
        put_u16(rec + 2, channel);
        rec[4] = address;
        rec[5] = instance;
        rec[6] = dpid;
        put_u16(rec + 7, v);
        rec[9] = 0;
        memcpy(rec + 10, gwSn, sn);
        sensorFrameWrite(rec, static_cast<uint16_t>(10 + sn));
        return;
    }
    // For a panel the value is the key number, hence the one-byte range; anything else becomes key
    // 0.
    if (!json_int_in(value, 0, 255, &v)) v = 0;
    panel_t panel{};
    panel.devType = type;
    panel.channel = channel;
    panel.address = address;
    snprintf(panel.gwSn, sizeof panel.gwSn, "%s", gwSn);
    panelKey_t key{};
    key.keyNo = static_cast<uint8_t>(v);
    pane_dpid_t ev{};
    ev.dpid = dpid;
    panel_action_handle(panel, key, ev, 0, 1 /* by the device */);
}

// gwSn is the text from the request and is used just for injected events; the acknowledgement
// carries this board's own serial.
void cmd_write_devices(const cJSON* root, const char* gwSn) {
    const cJSON* devices = item(root, "devices");
    // Without an array there is no answer at all, while an empty array is acknowledged and
    // controls nothing.
    if (!cJSON_IsArray(devices)) return;
    // A member an item leaves out keeps the previous item's value.
    long long address = 0, channel = 0;
    uint16_t type = 0;
    uint8_t instance = 0;
    // Declared outside the loop because the broadcast after it sends what the last item left in
    // block and mask.
    uint8_t block[kControlBlockSize] = {};
    uint32_t mask = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, devices) {
        // Values start afresh for each item, although address, channel and type carry over: a
        // second item with just "property" drives the same device with its own values alone.
        memset(block, 0, sizeof block);
        mask = 0;
        long long v = 0;
        if (json_int_in(item(e, "address"), 0, 255, &v)) address = v;
        if (json_int_in(item(e, "channel"), 0, 65535, &v)) channel = v;
        const cJSON* t = item(e, "devType");
        // Four hex digits give the type and two optional ones the instance: "01020A" is type
        // 0x0102, instance 10. An instance outside 1 to 32 counts as 0. A text without four
        // leading hex digits leaves the previous type and instance in force.
        if (cJSON_IsString(t) && t->valuestring && strlen(t->valuestring) >= 4 && is_hex(t->valuestring[0]) &&
            is_hex(t->valuestring[1]) && is_hex(t->valuestring[2]) && is_hex(t->valuestring[3])) {
            const char* s = t->valuestring;
            type = static_cast<uint16_t>(hexStrToInt(s, 4));
            instance = 0;
            if (strlen(s) >= 6 && is_hex(s[4]) && is_hex(s[5])) {
                int n = hexStrToInt(s + 4, 2);
                if (n >= 1 && n <= 32) instance = static_cast<uint8_t>(n);
            }
        }
        const cJSON* props = item(e, "property");
        const cJSON* p = nullptr;
        if (cJSON_IsArray(props)) cJSON_ArrayForEach(p, props) {
            long long dpid = 0;
            if (!json_int_in(item(p, "dpid"), 0, 255, &dpid)) continue;
            const cJSON* value = item(p, "value");
            if (fill_dpid(dpid, value, block, &mask, false)) continue;
            // These data points are raised as events at once, so they come before the gear command
            // of the same item, which waits until its properties have been collected.
            if (dpid == 1 || dpid == 2 || dpid == 3 || dpid == 5)
                inject_event(type, static_cast<uint16_t>(channel), static_cast<uint8_t>(address), instance,
                             static_cast<uint8_t>(dpid), value, gwSn);
        }
        // One call per item carries the collected values together; the mask says which bytes of
        // the block are meant.
        if (is_gear_type(type)) {
            device_infor_class d{};
            d.dt = 1;
            d.mDevType = type;
            d.channel = static_cast<uint16_t>(channel);
            // The instance sits in the high byte: address 5 with instance 2 gives 0x0205.
            d.mDevAddr = static_cast<uint16_t>(address | (instance << 8));
            device_frame_deal(d, block, mask, CONTRL_CMD_APP, CONTRL_BY_OBJCT_IDLE);
        }
    }
    // type still holds what the last item left, so a broadcast goes out once per frame with that
    // item's values. The size check keeps an empty array from reaching it.
    if (type == DEV_TYPE_CHANNEL_ALL && cJSON_GetArraySize(devices) > 0) {
        device_infor_class d{};
        d.mDevType = DEV_TYPE_CHANNEL_ALL;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address | (instance << 8));
        device_frame_deal(d, block, mask, CONTRL_CMD_BROADCAST, CONTRL_BY_OBJCT_IDLE);
    }
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "writeDevices");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    // The results of the control calls are not looked at: the ack says the request was processed,
    // not that a device took the values.
    cJSON_AddBoolToObject(reply.get(), "ack", 1);
    answer(reply.get(), false);
}

// Takes ownership of value: it ends up in the new object, or is deleted here when that object
// cannot be created.
void add_prop(cJSON* arr, int dpid, const char* dataType, cJSON* value) {
    cJSON* o = cJSON_CreateObject();
    if (!o) {
        cJSON_Delete(value);
        return;
    }
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddStringToObject(o, "dataType", dataType);
    cJSON_AddItemToObject(o, "value", value);
    cJSON_AddItemToArray(arr, o);
}

void cmd_get_devices() {
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "getDevicesRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    cJSON* list = cJSON_AddArrayToObject(reply.get(), "devices");
    {
        // Held for the whole walk because the channel and device lists are linked and shared. The
        // block ends before answer, so printing and sending happen without the lock.
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (bus_channel_t* ch = public_bus_device.bus_channel; ch && list; ch = ch->next)
            for (channel_device_t* d = ch->channel_device; d; d = d->next) {
                const uint16_t type = d->mDeviceInfor.mDevType;
                const device_iot_data_class& iot = d->mDeviceIotData;
                cJSON* o = cJSON_CreateObject();
                if (!o) break;
                // Attached before it is filled, so the reply owns the object and the continue
                // statements below leave nothing to release.
                cJSON_AddItemToArray(list, o);
                char t[8];
                snprintf(t, sizeof t, "%04X", type);
                cJSON_AddStringToObject(o, "devType", t);
                cJSON_AddNumberToObject(o, "address", d->mDeviceInfor.mDevAddr);
                cJSON_AddNumberToObject(o, "channel", d->mDeviceInfor.channel);
                cJSON_AddBoolToObject(o, "onlineStatus", d->onoffline ? 1 : 0);
                cJSON* prop = cJSON_AddArrayToObject(o, "property");
                // Devices that are not gear stay in the list with an empty "property" array.
                if (!is_gear_type(type)) continue;
                add_prop(prop, 20, "bool", cJSON_CreateBool(d->mDeviceData.status ? 1 : 0));
                // A switch reports its on/off state and nothing else; the types that pass here
                // also have a level.
                if (type == DEV_TYPE_SWITCH) continue;
                add_prop(prop, 22, "uint16", cJSON_CreateNumber(iot.brightValue));
                // The registry keeps colour temperature in mirek; clients get kelvin.
                if (type == DEV_TYPE_CCT)
                    add_prop(prop, 23, "uint16",
                             cJSON_CreateNumber(iot.cct_value ? static_cast<int>(1000000u / iot.cct_value) : 0));
                if (type == DEV_TYPE_RGBW || type == DEV_TYPE_RGBWA)
                    add_prop(prop, 21, "uint8", cJSON_CreateNumber(iot.white));
                if (type == DEV_TYPE_RGBWA) add_prop(prop, 27, "uint8", cJSON_CreateNumber(iot.amber));
                // Relies on the numeric order of the type constants: a gear type numbered at or
                // above DEV_TYPE_RGB reports a colour.
                if (type >= DEV_TYPE_RGB) {
                    char colour[16];
                    // Hue, saturation and level as four hex digits each: 120, 1000 and 1000 give
                    // "007803E803E8".
                    snprintf(colour, sizeof colour, "%04X%04X%04X", iot.h_value, iot.s_value, iot.brightValue);
                    add_prop(prop, 24, "string", cJSON_CreateString(colour));
                }
            }
    }
    answer(reply.get(), true);
}

// The id is a double so that a refused number can be returned just as the client sent it, even
// when it fits no group id.
void group_reply(double groupId, bool ack) {
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "writeGroupRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    cJSON_AddNumberToObject(reply.get(), "groupId", groupId);
    cJSON_AddBoolToObject(reply.get(), "ack", ack ? 1 : 0);
    answer(reply.get(), false);
}

void cmd_write_group(const cJSON* root) {
    const cJSON* g = item(root, "groupId");
    if (!cJSON_IsNumber(g)) return group_reply(-1, false);
    long long id = 0;
    // An id such as 70000 is refused and echoed with ack false; an id that is not a number was
    // answered with -1 above.
    if (!json_int_in(g, 0, 65535, &id)) return group_reply(g->valuedouble, false);
    const cJSON* props = item(root, "property");
    if (!cJSON_IsArray(props)) return;
    uint8_t block[kControlBlockSize] = {};
    uint32_t mask = 0;
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, props) {
        long long dpid = 0;
        // Data points that are not control values are skipped here; unlike writeDevices, a group
        // write raises no events.
        if (json_int_in(item(p, "dpid"), 0, 255, &dpid)) fill_dpid(dpid, item(p, "value"), block, &mask, true);
    }
    group_device_control(static_cast<uint16_t>(id), mask, block, CONTRL_BY_OBJCT_IDLE);
    group_reply(static_cast<double>(id), true);
}

void cmd_write_scenes(const cJSON* root) {
    long long id = 0;
    const cJSON* s = item(root, "sceneId");
    // Clamped first, then cut to the low byte: 300 becomes 44 and -5 becomes 0. A missing id means
    // scene 0. The reply carries the reduced number.
    if (cJSON_IsNumber(s)) id = number_clamp(s->valuedouble, 0, 0xFFFFFFFFll) & 0xFF;
    scene_device_control(static_cast<int>(id), CONTRL_BY_OBJCT_IDLE);
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "writeSceneRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    cJSON_AddNumberToObject(reply.get(), "sceneId", static_cast<double>(id));
    cJSON_AddBoolToObject(reply.get(), "ack", 1);
    answer(reply.get(), false);
}

}  // namespace

int insert_port_db(int port) { return tcp_port_db_store(tcpSql, port); }

int tcp_message_to_client(const char* data, int length) {
    // A negative length would turn into a huge size in the cast below.
    if (!data || length < 0) return -1;
    link().send_all(data, static_cast<size_t>(length));
    // 0 means the input was usable, not that a client received it; the result of send_all is not
    // examined.
    return 0;
}

int tcp_server_init(int) {
    server.resetFlag.store(0);
    server.endFlag.store(0);
    server.port.store(tcp_port_db_load(&tcpSql, "/DALI/tcpServer.db", kDefaultPort));
    // Ends a run from an earlier call, so that calling this again starts afresh on the port just
    // loaded.
    link().stop();
    // Set before the start, so the flag is already 1 when the new thread begins; a failed start
    // takes it back.
    server.server_thread_run.store(1);
    if (link().start(server.port.load()) != 0) {
        server.server_thread_run.store(0);
        server.sock.store(-1);
        return -1;
    }
    server.sock.store(link().listen_fd());
    server.addr.sin_family = AF_INET;
    server.addr.sin_port = htons(static_cast<uint16_t>(server.port.load()));
    return 0;
}

void tcp_handle_frame(const char* text) {
    // The pointer frees the tree on every return. cmd and the items passed to the handlers point
    // into it, so they must not be kept after this function.
    cjson_ptr root(cJSON_Parse(text));
    if (!cJSON_IsObject(root.get())) return;
    // Room for 17 characters and the NUL; it stays empty when the request has no usable "gwSn".
    char gwSn[18] = {};
    const cJSON* sn = item(root.get(), "gwSn");
    if (cJSON_IsString(sn) && sn->valuestring) safe_str_copy(gwSn, sizeof gwSn, sn->valuestring);
    const cJSON* c = item(root.get(), "cmd");
    if (!cJSON_IsString(c) || !c->valuestring) return;
    const char* cmd = c->valuestring;
    // The text comes from a client, so the log takes at most 64 characters of it.
    LOG_DEBUG("tcp cmd:%.64s", cmd);
    // Command names are compared exactly, including case. The odd spellings here and in the reply
    // names are part of the protocol; correcting them would break existing clients.
    if (strcmp(cmd, "moditfyTcpPort") == 0) {
        // Only a port the server can listen on is taken; it is used from the next start.
        const cJSON* port = item(root.get(), "port");
        if (!cJSON_IsNumber(port) || !tcp_port_valid(port->valuedouble)) return;
        // The server moves only once the port is on disk.
        const int next = static_cast<int>(port->valuedouble);
        if (insert_port_db(next) != 0) return;
        server.port.store(next);
        server.resetFlag.store(1);
    } else if (strcmp(cmd, "getTcpPort") == 0) {
        cjson_ptr reply(cJSON_CreateObject());
        if (!reply) return;
        cJSON_AddStringToObject(reply.get(), "cmd", "getTcpPorttRes");
        // Unlike the other answers, this one returns the serial from the request.
        cJSON_AddStringToObject(reply.get(), "gwSn", gwSn);
        // This is the configured port: after a change it is the new one, even though the socket
        // stays on the old one until the next start.
        cJSON_AddNumberToObject(reply.get(), "port", server.port.load());
        answer(reply.get(), true);
    } else if (strcmp(cmd, "getDevices") == 0) {
        cmd_get_devices();
    } else if (strcmp(cmd, "writeDevices") == 0) {
        cmd_write_devices(root.get(), gwSn);
    } else if (strcmp(cmd, "getGroups") == 0) {
        answer_text(getGroupDeviceList(nullptr), false);
    } else if (strcmp(cmd, "writeGroup") == 0) {
        cmd_write_group(root.get());
    } else if (strcmp(cmd, "getScene") == 0) {
        answer_text(getSceneList(nullptr, 1), true);
    } else if (strcmp(cmd, "writeScenes") == 0) {
        cmd_write_scenes(root.get());
    }
}
