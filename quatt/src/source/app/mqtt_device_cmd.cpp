// Device commands over MQTT: each request item is checked, then turned into calls into the
// device registry, control, configuration, reports and the panel and sensor models, and the
// requester is answered (see mqtt_device_cmd.h).
#include "app/mqtt_device_cmd.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "app/mqtt_search.h"
#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "device/device_paramer.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "panel/panel.h"
#include "platform/db_change.h"
#include "platform/text.h"
#include "platform/owners.h"

namespace {

// Values of cmdType in mqtt_handle_device_cmd. Code 1 goes to the search module ahead of the two
// busy checks there, and a code outside this list runs no handler and gets no reply from the
// switch.
enum : int {
    E_SEARCH_DEV = 1,
    E_DEL_DEV = 2,
    E_READ_DEV = 3,
    E_WRITE_DEV = 4,
    E_GET_DEV_PARAM = 5,
    E_SET_DEV_PARAM = 6,
    E_SET_DEV_NAME = 7,
};

// Inclusive, so the broadcast loops use <= and visit 0, 1, 2 and 3. Delete, read, get-parameter
// and rename accept no higher channel; write and set-parameter go through served_channel and can
// reach radio nodes as well.
constexpr int kChannelMax = 3;  // DALI buses 0..3
constexpr int kRadioChannelMax = 255;  // radio nodes: the listed channels above 4
constexpr int kAddressMax = 63;
// The highest byte fill_dpid writes is 24, the last of twelve RGB characters that begin at offset
// 13, so 32 bytes hold every data point at once.
constexpr int kControlBlockSize = 32;
// Counted in bytes, not characters, because it is used as the precision of "%.*s".
constexpr size_t kNameMax = 63;

// A DALI bus, or a radio node this gateway lists: controls and settings reach both.
bool served_channel(long long channel) {
    // No lower bound is tested, so a caller must already have refused negative channels. Channel 3
    // passes at once; channel 7 passes only when channel_is_radio knows it, and 256 fails before
    // the narrowing cast.
    return channel <= kChannelMax || (channel <= kRadioChannelMax && channel_is_radio(static_cast<uint16_t>(channel)));
}


// One request as the commands see it.
struct device_req_t {
    int client;
    // Borrowed from the caller, like the other pointers here; no handler frees the request tree.
    cJSON* root;
    cJSON* msgIdJson;
    // Not null, and neither is gwSn: mqtt_handle_device_cmd replaces a null with an empty text, so
    // strnlen and "%s" can use both directly.
    const char* msgid;
    const char* gwSn;
    uint8_t type;
};

// cJSON compares the key without regard to case and gives null for a missing key or a null object.
// The cJSON_Is... checks accept that null and answer false, so lookups can be nested without a
// test between them.
cJSON* item(const cJSON* obj, const char* key) { return cJSON_GetObjectItem(obj, key); }

// The text stays owned by the JSON tree, so it must not be freed or kept longer than the request.
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A number item within lo..hi; the fraction is dropped as the JSON library's integer would.
bool number_in(const cJSON* it, double lo, double hi, long long* out) {
    // NaN and infinity must go before the cast below, since converting them to an integer is
    // undefined. On any failure *out keeps its old value, which callers use for defaults and for
    // values carried over between items.
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble)) return false;
    // The fraction goes before the range check: with the range 0..63, 63.9 is accepted as 63 and
    // -0.5 as 0, while 64 and -1 are refused.
    double v = std::trunc(it->valuedouble);
    if (v < lo || v > hi) return false;
    *out = static_cast<long long>(v);
    return true;
}

// Outcome of an optional number item: absent, valid, or present but not usable.
enum class field_e { absent, ok, bad };

// For absent and bad alike *out is left as the caller set it. A key that is present with a JSON
// null counts as bad, not absent.
field_e number_field(const cJSON* obj, const char* key, double lo, double hi, long long* out) {
    const cJSON* it = item(obj, key);
    if (!it) return field_e::absent;
    return number_in(it, lo, hi, out) ? field_e::ok : field_e::bad;
}

// Also false for the terminating zero, so a loop that tests a fixed count of digits stops at the
// end of a short text instead of reading past it.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "devType": at least four hexadecimal digits, the type code; the text may carry more.
bool dev_type_of(const cJSON* obj, uint16_t* code, const char** text) {
    const char* t = text_of(item(obj, "devType"));
    if (!t) return false;
    // A text of only two digits fails at i = 2, on its terminator, so hexStrToInt gets four real
    // digits whenever it is reached.
    for (int i = 0; i < 4; ++i)
        if (!is_hex(t[i])) return false;
    *code = static_cast<uint16_t>(hexStrToInt(t, 4));
    if (text) *text = t;
    return true;
}

// With these types an address may go up to 255, and on a board of bus type 4 the command is
// repeated for each of the channels 0 to 3.
bool is_broadcast_type(uint16_t t) { return t == DEV_TYPE_CHANNEL_ALL || t == DEV_TYPE_CHANNEL_ALT; }
// Devices of these types keep rows in the panel file besides their name and parameters, so
// deleting one must clear those rows as well.
bool is_panel_owned_type(uint16_t t) {
    return t == DEV_TYPE_PANEL_ROTARY || t == DEV_TYPE_PANEL_2 || t == DEV_TYPE_PANEL_4 || t == DEV_TYPE_PANEL_6 ||
           t == DEV_TYPE_PANEL_8;
}

// Kind of a type for deletion: 1 control gear, 2 input device, 0 neither.
uint8_t delete_kind(uint16_t t) {
    // This relies on the numeric order of the type constants: a gear type defined outside this
    // range would not be deletable as gear.
    if (t >= DEV_TYPE_SWITCH && t <= DEV_TYPE_EMERGENCY) return 1;
    if (is_input_type(t)) return 2;
    return 0;
}

// The caller keeps ownership of reply; only the printed text is freed here, after both the send
// and the log line have used it. If printing fails, nothing is sent.
void send_json(const device_req_t& rq, cJSON* reply) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    LOG_DEBUG("out:%s", out);
    cJSON_free(out);
}

// {"cmd": name, "msgId" (only when the request had one), "gwSn", "ack"}.
void send_ack(const device_req_t& rq, const char* name, bool ack) {
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", name);
    if (rq.msgIdJson) cJSON_AddStringToObject(reply.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(reply.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(reply.get(), "ack", ack ? 1 : 0);
    send_json(rq, reply.get());
}

// Items of "data": its elements when an array; none when missing or of another type.
const cJSON* data_array(const cJSON* root) {
    // A null result is fine for cJSON_ArrayForEach, which then runs no iteration. The macro
    // evaluates its array argument more than once, so this lookup must stay free of side effects.
    const cJSON* d = item(root, "data");
    return cJSON_IsArray(d) ? d : nullptr;
}

// ---- delDev ----

// One deletion of a request: a device, or with address 255 every device of its kind on the
// channel (gone: the records it takes with it).
struct deletion_t {
    device_infor_class who{};
    uint8_t kind = 0;
    // For a single address this holds one copy of who. For address 255 it can be empty, when the
    // channel lists nothing of that kind; then no rows are deleted but the registry call is still
    // made.
    std::vector<device_infor_class> gone;
};

// Reads one item into a deletion; false when it does not name one.
bool deletion_of(const cJSON* it, deletion_t* out) {
    if (!cJSON_IsObject(it)) return false;
    uint16_t code = 0;
    if (!dev_type_of(it, &code, nullptr)) return false;
    long long channel = 0, address = 0;
    // Both are required: a missing, wrong or out-of-range one must not widen or move the delete.
    if (!number_in(item(it, "channel"), 0, kChannelMax, &channel) ||
        (!number_in(item(it, "address"), 0, kAddressMax, &address) &&
         !number_in(item(it, "address"), 255, 255, &address)))
        return false;
    uint8_t kind = delete_kind(code);
    if (kind == 0) return false;
    // Built in a local and moved out at the end, so a refused item leaves *out untouched.
    deletion_t d;
    d.kind = kind;
    d.who.dt = kind;
    d.who.mDevType = code;
    d.who.channel = static_cast<uint16_t>(channel);
    d.who.mDevAddr = static_cast<uint16_t>(address);
    // With 255 the type code only selects the kind: any gear code takes all the gear on that
    // channel, and any input code all its input devices, whatever their exact types.
    if (address == 255) {
        // The list may only be walked under the registry mutex. The records are copied, so the
        // database work that follows needs neither the lock nor the list nodes.
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        const bus_channel_t* ch = find_bus_channel(d.who.channel);
        for (const channel_device_t* r = ch ? ch->channel_device : nullptr; r; r = r->next)
            if (r->mDeviceInfor.dt == kind) d.gone.push_back(r->mDeviceInfor);
    } else {
        // Taken without looking in the registry, so rows left behind by a device that is no longer
        // listed can be deleted too.
        d.gone.push_back(d.who);
    }
    *out = std::move(d);
    return true;
}

// The rows the deleted devices keep, one change per file; false when a file did not take it. The
// parameter file, from which a start brings gear back, goes last: when an earlier file fails the
// devices stay everywhere, and when it fails they come back at the next start as they are now.
// A file that is not open holds no rows to delete.
bool delete_device_rows(const std::vector<deletion_t>& all) {
    // Runs the statements for one file inside a db_change of its own and counts only a commit that
    // returns SQLITE_OK as success.
    auto in_change = [](sqlite3* db, const auto& statements) {
        if (!db) return true;
        db_change change(db);
        statements();
        return change.commit() == SQLITE_OK;
    };
    // The && chain fixes the order and stops at the first failure. If the panel file fails, the
    // names are already committed as deleted, the parameter file is not touched, and the caller
    // leaves the registry alone.
    return in_change(devSql,
                     [&] {
                         for (const deletion_t& x : all)
                             for (const device_infor_class& d : x.gone) del_device_name_db(d);
                     }) &&
           in_change(panelSql,
                     [&] {
                         for (const deletion_t& x : all)
                             for (const device_infor_class& d : x.gone) {
                                 // Tested for each record rather than once per deletion, because a
                                 // delete with address 255 can gather panels and other input
                                 // devices together.
                                 if (!is_panel_owned_type(d.mDevType)) continue;
                                 panel_paramer_delete_db(d);
                                 // The panel store takes a panel_t, so the three identifying
                                 // fields are copied over and the rest stays zero.
                                 panel_t p{};
                                 p.devType = d.mDevType;
                                 p.channel = d.channel;
                                 p.address = static_cast<uint8_t>(d.mDevAddr);
                                 panel_delete_sqlitedb(p);
                             }
                     }) &&
           in_change(paramerSql, [&] {
               for (const deletion_t& x : all)
                   for (const device_infor_class& d : x.gone) delete_dev_paramer_db(d);
           });
}

// The registry forgets the devices (and a duplicate address on the bus goes) only once every
// file has forgotten them.
void forget_devices(const std::vector<deletion_t>& all) {
    for (const deletion_t& x : all) {
        const device_infor_class& d = x.who;
        // Address 255 stands for many devices, so the duplicate check is made only for a single
        // address. The device is removed on the bus only when the registry reports a duplicate
        // there; otherwise the delete concerns stored data alone.
        if (d.mDevAddr != 255 && take_duplicate_device_address(d.channel, x.kind, d.mDevAddr)) {
            delete_dali_gear_addr(static_cast<uint8_t>(d.mDevAddr), d.channel, x.kind == 1 ? 0x5001 : 0x5002);
            LOG_DEBUG("mqtt delete duplicate address channel:%d,address:%d,type:%s", d.channel, d.mDevAddr,
                      x.kind == 1 ? "gear" : "device");
        }
        // Called once per deletion with the address as requested, so 255 reaches the registry
        // unchanged rather than as one call per record.
        delete_public_device_database(d);
        LOG_DEBUG("delete addr :%d", d.mDevAddr);
    }
}

// All items are read first, then deleted together. An unusable item makes the answer false but
// does not hold back the others: of three items with the second lacking a channel, the first and
// third are still deleted and "ack" is false.
void cmd_del_dev(const device_req_t& rq) {
    // Marks the deletion while it runs (presence paused, no MCU update); also with the poll
    // switched off, whose route would otherwise be the only one to end the mark.
    struct deleting_t {
        // Tied to the lifetime of a local, so the mark is cleared on every way out of the handler.
        // It is still set while the answer is being sent.
        deleting_t() { gDaliCmdFlagObj.deleteHandleFlag.store(1); }
        ~deleting_t() { gDaliCmdFlagObj.deleteHandleFlag.store(0); }
    } deleting;
    bool ok = true;
    std::vector<deletion_t> all;
    auto take = [&](const cJSON* it) {
        deletion_t d;
        if (deletion_of(it, &d))
            all.push_back(std::move(d));
        else
            ok = false;
    };
    // Three forms are accepted: an array of items, a single object, or no usable "data" at all, in
    // which case the request itself is read as the item.
    const cJSON* data = item(rq.root, "data");
    if (cJSON_IsArray(data)) {
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, data) take(e);
    } else if (cJSON_IsObject(data)) {
        take(data);
    } else {
        take(rq.root);
    }
    if (!all.empty()) {
        if (delete_device_rows(all))
            forget_devices(all);
        else
            ok = false;
    }
    send_ack(rq, "delDevRes", ok);
}

// ---- readDev ----

void cmd_read_dev(const device_req_t& rq) {
    // Replies go out one per item, not one per request. Items without a usable type, address or
    // channel are skipped silently, and an empty list gets no reply.
    const cJSON* data = data_array(rq.root);
    if (!data || cJSON_GetArraySize(data) == 0) return;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        uint16_t code = 0;
        const char* typeText = nullptr;
        long long channel = 0, address = 0;
        if (!dev_type_of(e, &code, &typeText)) continue;
        if (!number_in(item(e, "address"), 0, kAddressMax, &address) ||
            !number_in(item(e, "channel"), 0, kChannelMax, &channel))
            continue;
        // Four characters name a device type; anything longer carries an instance suffix and is
        // answered here with an empty "property" list, without calling mqttReadDevice.
        if (strlen(typeText) > 4) {
            // An instance of a DALI-2 input device has no properties of its own to read back.
            cjson_ptr reply(cJSON_CreateObject());
            if (!reply) return;
            cJSON_AddStringToObject(reply.get(), "cmd", "readDevRes");
            cJSON_AddStringToObject(reply.get(), "msgId", rq.msgid);
            cJSON_AddStringToObject(reply.get(), "gwSn", board_common_infor.boardSn);
            cJSON* d = cJSON_AddObjectToObject(reply.get(), "data");
            if (!d) return;
            char type[16];
            // The precision limits the echoed type to eight characters, so a longer text from the
            // client is cut and always fits the buffer.
            snprintf(type, sizeof type, "%.8s", typeText);
            cJSON_AddStringToObject(d, "devType", type);
            cJSON_AddNumberToObject(d, "address", static_cast<double>(address));
            cJSON_AddNumberToObject(d, "channel", static_cast<double>(channel));
            cJSON_AddArrayToObject(d, "property");
            send_json(rq, reply.get());
            continue;
        }
        // The returned text is heap memory that this loop must free once it is sent. A null result
        // means no reply for this item, and the loop goes on to the next.
        char* text = mqttReadDevice(code, static_cast<uint16_t>(address), static_cast<uint16_t>(channel), rq.msgid);
        if (!text) continue;
        sendMQTTdata(rq.client, text, static_cast<int>(strlen(text)), rq.type);
        free(text);
    }
}

// ---- writeDev ----

void put_u16(uint8_t* p, long long v) {
    // High byte first: 1000 is stored as 0x03, 0xE8. Bits above the lower sixteen are dropped, so
    // callers limit the value to 65535 beforehand.
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// One data point into the control block; false when its value is unusable.
bool fill_dpid(int dpid, const cJSON* value, uint8_t* block, uint32_t* mask) {
    long long v = 0;
    // Each data point has its own place in the block: byte 0 on/off, 1-2 dimming, 3-4 colour
    // temperature, 5 white, 6 amber, 13-24 RGB. The mask bit says that the place was filled, which
    // the bytes alone cannot tell, since a dimming value of 0 looks like an empty block.
    switch (dpid) {
    case 20:
        if (!cJSON_IsBool(value)) return false;
        block[0] = cJSON_IsTrue(value) ? 1 : 0;
        *mask |= 1u << BIT_DPID_ONOFF;
        return true;
    case 22:
        if (!number_in(value, 0, 1000, &v)) return false;
        put_u16(block + 1, v);
        *mask |= 1u << BIT_DPID_DIMMER;
        return true;
    case 23:
        // Zero is refused here, unlike for the other numeric data points.
        if (!number_in(value, 1, 65535, &v)) return false;
        put_u16(block + 3, v);
        *mask |= 1u << BIT_DPID_CCT;
        return true;
    case 21:
        if (!number_in(value, 0, 255, &v)) return false;
        block[5] = static_cast<uint8_t>(v);
        *mask |= 1u << BIT_DPID_W;
        return true;
    case 27:
        if (!number_in(value, 0, 255, &v)) return false;
        block[6] = static_cast<uint8_t>(v);
        *mask |= 1u << BIT_DPID_AMBER;
        return true;
    case 24: {
        const char* t = text_of(value);
        if (!t) return false;
        // Twelve hexadecimal digits are required; a shorter text fails on its terminator, and a
        // longer one is accepted with only its first twelve used.
        for (int i = 0; i < 12; ++i)
            if (!is_hex(t[i])) return false;
        // Copied as characters, not converted to numbers, and without a terminator.
        memcpy(block + 13, t, 12);
        *mask |= 1u << BIT_DPID_RGB;
        return true;
    }
    default:
        // An unknown data point is ignored rather than refused: the mask gains no bit, and the
        // other properties of the item still take effect.
        return true;
    }
}

// Events are held in this form until the whole item has been checked, so a bad property later in
// the list can still stop them.
struct event_t {
    int dpid;
    long long value;
};

// The value of a key or sensor event: 0 when missing; false when it does not fit the event.
bool event_value(uint16_t code, const cJSON* value, long long* v) {
    *v = 0;
    if (!value) return true;
    // The upper bound follows the field that receives the value: two bytes in a sensor record, one
    // byte for a key number. So 300 is valid for an illuminance event but refused for a key.
    const bool sensor = code == DEV_TYPE_MOTION || code == DEV_TYPE_ILLUMINANCE;
    return number_in(value, 0, sensor ? 65535 : 255, v);
}

// A key or sensor event asked for by a client, as if the device had sent it.
void simulate_event(const device_req_t& rq, uint16_t code, uint16_t channel, uint8_t address, uint8_t instanceNo,
                    int dpid, long long v) {
    if (code == DEV_TYPE_MOTION || code == DEV_TYPE_ILLUMINANCE) {
        // Ten fixed bytes, then up to 32 of the gateway serial. strnlen applies the same limit, so
        // the copy cannot overrun the array.
        uint8_t rec[10 + 32];
        size_t sn = strnlen(rq.gwSn, 32);
        put_u16(rec, code);
        put_u16(rec + 2, channel);
        rec[4] = address;
        rec[5] = instanceNo;
        rec[6] = static_cast<uint8_t>(dpid);
        put_u16(rec + 7, v);
        rec[9] = 0;  // not from the bus
        memcpy(rec + 10, rq.gwSn, sn);
        LOG_DEBUG("udp illum value:%d", static_cast<int>(v));
        // The serial has no terminator in the record; its length follows from the size passed
        // here. A serial of 12 characters makes a record of 22 bytes.
        sensorFrameWrite(rec, static_cast<uint16_t>(10 + sn));
        return;
    }
    panel_t panel{};
    panel.devType = code;
    panel.channel = channel;
    panel.address = address;
    snprintf(panel.gwSn, sizeof panel.gwSn, "%s", rq.gwSn);
    panelKey_t key{};
    // For panels the event's value is the key number and its data point the kind of event, so
    // value 2 with dpid 1 means event 1 on key 2. The instance number is used only by the sensor
    // branch.
    key.keyNo = static_cast<uint8_t>(v);
    pane_dpid_t ev{};
    ev.dpid = static_cast<uint8_t>(dpid);
    panel_action_handle(panel, key, ev, 0, 1 /* PANEL_CONTRL_BY_DEVICE */);
}

void cmd_write_dev(const device_req_t& rq) {
    const cJSON* data = data_array(rq.root);
    LOG_DEBUG("arrySize:%d", data ? cJSON_GetArraySize(data) : 0);
    bool ok = true;
    // Kept across items: of all the broadcast items with control values in one request, only the
    // first is sent.
    bool broadcastDone = false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        // Each device starts from an empty block, so one never inherits another's values.
        uint8_t block[kControlBlockSize] = {};
        uint32_t mask = 0;
        uint16_t code = 0;
        const char* typeText = nullptr;
        if (!dev_type_of(e, &code, &typeText)) {
            ok = false;
            continue;
        }
        uint8_t instanceNo = 0;
        // The first two characters after the type are the instance in hexadecimal: a suffix of
        // "0A" gives 10. A text of five characters fails because its sixth is the terminator.
        if (strlen(typeText) > 4) {
            if (!is_hex(typeText[4]) || !is_hex(typeText[5])) {
                ok = false;
                continue;
            }
            instanceNo = static_cast<uint8_t>(hexStrToInt(typeText + 4, 2));
            LOG_DEBUG("instanceNo:%d", instanceNo);
        }
        long long channel = 0, address = 0;
        const cJSON* ch = item(e, "channel");
        bool chOk = number_in(ch, 0, kRadioChannelMax, &channel);
        // The channel may also come as decimal text. "3" gives 3; "3a" is refused because
        // characters are left over, and an empty text because nothing was converted. A number too
        // large for long is returned as its limit and fails the upper bound.
        if (!chOk && text_of(ch)) {
            char* end = nullptr;
            long c = strtol(ch->valuestring, &end, 10);
            chOk = end != ch->valuestring && *end == 0 && c >= 0 && c <= kRadioChannelMax;
            channel = c;
        }
        chOk = chOk && served_channel(channel);
        const bool broadcast = is_broadcast_type(code);
        // Address 255 is accepted only together with a broadcast type; for any other type it makes
        // the item fail.
        bool addrOk = number_in(item(e, "address"), 0, broadcast ? 255 : kAddressMax, &address);
        if (!chOk || !addrOk) {
            ok = false;
            continue;
        }
        // The whole item is checked before any of it is carried out.
        const cJSON* props = item(e, "property");
        const cJSON* p = nullptr;
        bool itemOk = true;
        std::vector<event_t> events;
        cJSON_ArrayForEach(p, (cJSON_IsArray(props) ? props : nullptr)) {
            long long dpid = 0;
            // A property without a usable "dpid" is passed over and does not make the item fail,
            // unlike a known data point with a bad value.
            if (!number_in(item(p, "dpid"), 0, 255, &dpid)) continue;
            LOG_DEBUG("jsonDpid:%d", static_cast<int>(dpid));
            const cJSON* value = item(p, "value");
            // These four numbers are key and sensor events; all others go to fill_dpid as control
            // values. One item may carry both.
            if (dpid == 1 || dpid == 2 || dpid == 3 || dpid == 5) {
                long long v = 0;
                if (event_value(code, value, &v))
                    events.push_back({static_cast<int>(dpid), v});
                else
                    itemOk = false;
            } else if (!fill_dpid(static_cast<int>(dpid), value, block, &mask)) {
                itemOk = false;
            }
        }
        // One bad value drops the whole item, including events already gathered from it, while the
        // remaining items are still processed.
        if (!itemOk) {
            ok = false;
            continue;
        }
        for (const event_t& ev : events)
            simulate_event(rq, code, static_cast<uint16_t>(channel), static_cast<uint8_t>(address), instanceNo, ev.dpid,
                           ev.value);
        device_infor_class d{};
        d.mDevType = code;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address);
        d.instanceNo = instanceNo;
        // Nothing to control: the item carried only events, only unknown data points or no
        // properties.
        if (mask == 0) continue;
        if (cJSON_IsArray(props) && is_gear_type(code)) {
            d.dt = 1;
            device_frame_deal(d, block, mask, CONTRL_CMD_APP, CONTRL_BY_OBJCT_IDLE);
        } else if (broadcast && !broadcastDone) {
            broadcastDone = true;
            // On this bus type the channel in the item is not used: the same block goes to
            // channels 0, 1, 2 and 3 in turn. On other boards it goes once, to the channel that
            // was named.
            if (board_common_infor.boardBusType == 4) {
                for (uint16_t c = 0; c <= kChannelMax; ++c) {
                    d.channel = c;
                    device_frame_deal(d, block, mask, CONTRL_CMD_BROADCAST, CONTRL_BY_OBJCT_IDLE);
                }
            } else {
                device_frame_deal(d, block, mask, CONTRL_CMD_BROADCAST, CONTRL_BY_OBJCT_IDLE);
            }
        }
    }
    send_ack(rq, "writeDevRes", ok);
}

// ---- getDevParam ----

void cmd_get_dev_param(const device_req_t& rq) {
    // Without "fromBus" the request gets no answer. Only a JSON false selects the stored values;
    // any other value takes the bus route below.
    const cJSON* fromBus = item(rq.root, "fromBus");
    if (!fromBus) return;
    uint16_t code = 0;
    long long channel = 0, address = 0;
    // Type, channel and address are optional and stay 0 when missing, but one that is present and
    // unusable ends the request without a reply.
    const cJSON* t = item(rq.root, "devType");
    if (t && !dev_type_of(rq.root, &code, nullptr)) return;
    if (number_field(rq.root, "channel", 0, kChannelMax, &channel) == field_e::bad ||
        number_field(rq.root, "address", 0, kAddressMax, &address) == field_e::bad)
        return;
    device_infor_class d{};
    d.mDevType = code;
    d.channel = static_cast<uint16_t>(channel);
    d.mDevAddr = static_cast<uint16_t>(address);
    d.dt = is_gear_type(code) ? 1 : 2;
    if (cJSON_IsFalse(fromBus)) {
        // Allocated on the heap to keep a whole reply text off the thread's stack; the nothrow
        // form gives null on failure, which ends the request quietly.
        std::unique_ptr<char[]> out(new (std::nothrow) char[DEV_PARAMER_TEXT_MAX]);
        if (!out) return;
        out[0] = 0;
        int len = 0;
        get_dali_device_paramer(d, rq.msgid, out.get(), &len, 0);
        // Strictly less than the buffer size, so there is still room for the terminator written at
        // out[len].
        if (len > 0 && len < DEV_PARAMER_TEXT_MAX) {
            out[len] = 0;
            LOG_DEBUG("[%s]---outData:%s", "getDevParam", out.get());
            sendMQTTdata(rq.client, out.get(), len, rq.type);
        }
        return;
    }
    // No reply is sent on this route. The client and msgId travel inside the record, so they
    // remain known after this handler has returned.
    uint8_t rec[MQTT_PARAM_READ_RECORD_MAX];
    size_t n = mqtt_param_read_record(rec, rq.client, code, d.channel, static_cast<uint8_t>(d.mDevAddr), rq.msgid);
    deviceBusFrameWrite(rec, static_cast<uint16_t>(n));
}

// ---- setDevParam ----

// One parameter of "paramer" into the record; false when present but unusable.
struct param_rule_t {
    const char* key;
    // Held as double because number_in compares in double, which represents the largest bound,
    // 4294967295, exactly.
    double lo, hi;
    uint32_t mask;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(device_parame_t&, double);
};

// Each row gives the accepted range, the update bits and the setter, and the bounds keep the
// setter's cast within its field. Rows are applied in order: cctCool 6500 with phyCctCool 7000
// first sets both fields to 6500, then raises only the physical one to 7000.
const param_rule_t kParamRules[] = {
    {"fadeTime", 0, 15, UPDATE_FADE_TIME, [](device_parame_t& p, double v) { p.fadeTime = static_cast<uint8_t>(v); }},
    {"fadeRate", 1, 15, UPDATE_FADE_RATE, [](device_parame_t& p, double v) { p.fadeRate = static_cast<uint8_t>(v); }},
    {"powerStatus", 0, 255, UPDATE_POWER_STATE,
     [](device_parame_t& p, double v) {
         p.powerStatus = static_cast<uint8_t>(v);
         LOG_DEBUG("powerStatus:%d", p.powerStatus);
     }},
    {"systemFailureStatus", 0, 255, UPDATE_SYSTEMFAIL_STATE,
     [](device_parame_t& p, double v) {
         p.systemFailStatus = static_cast<uint8_t>(v);
         LOG_DEBUG("systemFailStatus:%d", p.systemFailStatus);
     }},
    {"maxBrightness", 0, 1000, UPDATE_MAX_BRIGHTNESS,
     [](device_parame_t& p, double v) { p.maxBrightness = static_cast<uint16_t>(v); }},
    {"minBrightness", 0, 1000, UPDATE_MIN_BRIGHTNESS,
     [](device_parame_t& p, double v) { p.minBrightness = static_cast<uint16_t>(v); }},
    {"cctCool", 0, 65535, UPDATE_COOL_CCT | UPDATE_PHY_COOL_CCT,
     [](device_parame_t& p, double v) { p.coolCCT = p.phyCoolCCT = static_cast<uint16_t>(v); }},
    {"cctWarm", 0, 65535, UPDATE_WARM_CCT | UPDATE_PHY_WARM_CCT,
     [](device_parame_t& p, double v) { p.warmCCT = p.phyWarmCCT = static_cast<uint16_t>(v); }},
    // Read after the pair above, so they win for the physical limits.
    {"phyCctCool", 0, 65535, UPDATE_PHY_COOL_CCT,
     [](device_parame_t& p, double v) { p.phyCoolCCT = static_cast<uint16_t>(v); }},
    {"phyCctWarm", 0, 65535, UPDATE_PHY_WARM_CCT,
     [](device_parame_t& p, double v) { p.phyWarmCCT = static_cast<uint16_t>(v); }},
    {"cctStep", 0, 255, UPDATE_CCT_STEP, [](device_parame_t& p, double v) { p.cctStep = static_cast<uint8_t>(v); }},
    {"drivingCurrent", 100, 5000, UPDATE_DRIVE_CURRENT,
     [](device_parame_t& p, double v) { p.drivingCurrent = static_cast<uint16_t>(v); }},
    {"waringRuntimeMax", 0, 4294967295.0, UPDATE_WARING_RUNNING_TIME,
     [](device_parame_t& p, double v) { p.runningTimeMax = static_cast<uint32_t>(v); }},
    {"runtimeThresholds", 0, 4294967295.0, UPDATE_RUNTEIM_THRESHOLDS,
     [](device_parame_t& p, double v) {
         p.runningTimeThreshold = static_cast<uint32_t>(v);
         LOG_DEBUG("runningTimeThreshold:%d", static_cast<int>(p.runningTimeThreshold));
     }},
    {"tempThresholds", 0, 65535, UPDATE_WARING_TEMPERTURE,
     [](device_parame_t& p, double v) { p.tempMax = static_cast<uint16_t>(v); }},
};

// The powers are real numbers; everything else is whole.
bool read_power(const cJSON* obj, const char* key, uint32_t bit, float* field, uint32_t* mask) {
    // A missing power is not an error: field and mask stay as they are.
    const cJSON* it = item(obj, key);
    if (!it) return true;
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || it->valuedouble < 0 || it->valuedouble > 1e6)
        return false;
    *field = static_cast<float>(it->valuedouble);
    *mask |= bit;
    return true;
}

// Fills the record from "paramer"; false when a key was present but unusable.
bool read_paramer(const cJSON* paramer, device_parame_t& p, uint32_t* mask) {
    long long v = 0;
    // The address is looked at before everything else. With {"address": 5, "fadeTime": 3} only the
    // address is taken, and an unusable address returns with an empty mask, so the caller
    // configures nothing for that item.
    switch (number_field(paramer, "address", 0, kAddressMax, &v)) {
    case field_e::ok:
        p.address = static_cast<uint8_t>(v);
        *mask = UPDATE_ADDR;
        return true;  // a new address is written alone
    case field_e::bad:
        return false;
    case field_e::absent:
        break;
    }
    bool ok = true;
    // A bad value does not end the loop: the usable keys still reach the record and the mask, and
    // the result only reports that something was refused.
    for (const param_rule_t& r : kParamRules) {
        switch (number_field(paramer, r.key, r.lo, r.hi, &v)) {
        case field_e::ok:
            r.set(p, static_cast<double>(v));
            *mask |= r.mask;
            break;
        case field_e::bad:
            ok = false;
            break;
        case field_e::absent:
            break;
        }
    }
    // The call stands to the left of && so that it runs even when an earlier key has already
    // failed.
    ok = read_power(paramer, "maxPower", UPDATE_MAX_POWER, &p.maxPower, mask) && ok;
    ok = read_power(paramer, "standbyPower", UPDATE_STANDBY_POWER, &p.standbyPower, mask) && ok;
    return ok;
}

void cmd_set_dev_param(const device_req_t& rq) {
    busTimeCount.store(0);
    bool ok = true;
    int configured = 0;
    device_infor_class d{};  // cleared once per request, as the kind below carries over
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data_array(rq.root)) {
        uint16_t code = 0;
        long long channel = 0, address = 0;
        const bool typed = dev_type_of(e, &code, nullptr);
        // Types that stand for several devices may use addresses up to 255; a single device stops
        // at 63.
        const bool wide = typed && (is_broadcast_type(code) || code == DEV_TYPE_LOCAL_GROUP);
        const cJSON* paramer = item(e, "paramer");
        if (!typed || !number_in(item(e, "channel"), 0, kRadioChannelMax, &channel) || !served_channel(channel) ||
            !number_in(item(e, "address"), 0, wide ? 255 : kAddressMax, &address) || !cJSON_IsObject(paramer)) {
            ok = false;
            continue;
        }
        device_parame_t p{};
        uint32_t mask = 0;
        // Not a reason to skip the item: the values that could be read are still configured, and
        // the final answer becomes false.
        if (!read_paramer(paramer, p, &mask)) ok = false;
        if (mask == 0) continue;
        d.mDevType = code;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address);
        if (!(mask & UPDATE_ADDR)) {
            if (is_gear_type(code))
                d.dt = 1;
            else if (code != DEV_TYPE_LOCAL_GROUP && !is_broadcast_type(code))
                d.dt = 2;
        }
        int rc = 0;
        if (is_broadcast_type(code) && board_common_infor.boardBusType == 4) {
            for (uint16_t c = 0; c <= kChannelMax; ++c) {
                d.channel = c;
                // Combining with | keeps the sign bit of any negative result, so one failing
                // channel is enough: 0, -1, 0, 0 gives -1 and the test below sees it.
                rc |= device_configure(d, p, mask);
            }
        } else {
            rc = device_configure(d, p, mask);
        }
        if (rc < 0) ok = false;
        // Counts attempts, including failed ones, which have already cleared ok. It stays 0 when
        // each item was refused or held no usable parameter.
        ++configured;
    }
    // A request that configured nothing says so, rather than "ack" true.
    mqtt_cmd_status_defer(MQTT_WAIT_CONFIG_DEVICE, rq.client, rq.type, 0, 0, rq.msgid, ok && configured > 0);
}

// ---- setDevName ----

void cmd_set_dev_name(const device_req_t& rq) {
    bool ok = true;
    uint16_t code = 0;
    long long address = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data_array(rq.root)) {
        // Type and address carry over from the previous item when missing.
        if (item(e, "devType") && !dev_type_of(e, &code, nullptr)) {
            ok = false;
            continue;
        }
        if (number_field(e, "address", 0, kAddressMax, &address) == field_e::bad) {
            ok = false;
            continue;
        }
        // Declared inside the loop, so every item must give its own channel, unlike the type and
        // address above.
        long long channel = 0;
        const char* name = text_of(item(e, "name"));
        if (!number_in(item(e, "channel"), 0, kChannelMax, &channel)) {
            ok = false;
            continue;
        }
        printf("deviceType:%04X\n", code);
        // An item without a name is no error and stores nothing, but the type and address it gave
        // still apply to the items after it.
        if (!name) continue;
        device_infor_class d{};
        d.dt = is_gear_type(code) ? 1 : 2;
        d.mDevType = code;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address);
        // A longer name is cut to its first 63 bytes, and the buffer size bounds it once more.
        snprintf(d.devName, sizeof d.devName, "%.*s", static_cast<int>(kNameMax), name);
        // "ack" true only for names that are on disk.
        if (update_device_name(d) != 0) ok = false;
    }
    send_ack(rq, "setDevNameRes", ok);
}

}  // namespace

// The caller must provide room for 9 bytes plus MQTT_PARAM_READ_MSGID_MAX. The layout is client in
// bytes 0-3, type in 4-5, channel in 6-7, address in 8, then the msgId without a terminator.
size_t mqtt_param_read_record(uint8_t* out, int clientFd, uint16_t devType, uint16_t channel, uint8_t address,
                              const char* msgid) {
    // Made unsigned so the shifts work on plain bits; client 5 is stored as 0, 0, 0, 5.
    uint32_t fd = static_cast<uint32_t>(clientFd);
    out[0] = static_cast<uint8_t>(fd >> 24);
    out[1] = static_cast<uint8_t>(fd >> 16);
    out[2] = static_cast<uint8_t>(fd >> 8);
    out[3] = static_cast<uint8_t>(fd);
    put_u16(out + 4, devType);
    put_u16(out + 6, channel);
    out[8] = address;
    size_t n = msgid ? strnlen(msgid, MQTT_PARAM_READ_MSGID_MAX) : 0;  // a longer msgId is cut
    if (n) memcpy(out + 9, msgid, n);
    // The length is the only mark of where the msgId ends: "abc" gives 12, and an empty or null
    // msgId gives 9.
    return 9 + n;
}

uint8_t mqtt_handle_device_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               uint8_t type, int cmdType) {
    if (!root) return 0;
    // Handled before the check of the search flag, so a search command still reaches its own
    // module while a search is running.
    if (cmdType == E_SEARCH_DEV) return mqtt_search_dev_cmd(ClientFd, root, msgIdJson, type);
    device_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", gwSn ? gwSn : "", type};
    // A running search turns away every other command, reads and renames included, with an answer
    // that says so.
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(ClientFd, rq.msgid, type);
        return 1;
    }
    // Only the two commands that change devices through control or configuration are held off
    // while an earlier command's status is pending; reads, deletions and renames go on.
    if ((cmdType == E_WRITE_DEV || cmdType == E_SET_DEV_PARAM) && mqtt_cmd_status_busy()) {
        sendBusBusyData(ClientFd, rq.msgid, type);
        return 1;
    }
    switch (cmdType) {
    case E_DEL_DEV: cmd_del_dev(rq); break;
    case E_READ_DEV: cmd_read_dev(rq); break;
    case E_WRITE_DEV: cmd_write_dev(rq); break;
    case E_GET_DEV_PARAM: cmd_get_dev_param(rq); break;
    case E_SET_DEV_PARAM: cmd_set_dev_param(rq); break;
    case E_SET_DEV_NAME: cmd_set_dev_name(rq); break;
    default: break;
    }
    // Returned for handled, unknown and failed commands alike. Here 1 means that the request was
    // turned away as busy, and the outcome of a command is found only in the reply to the client.
    return 0;
}
