// Group commands over MQTT: addGroup, delGroup, getGroup, readGroup, writeGroup and
// setGroupName. Members are checked before anything changes; the DALI group allocator, the
// membership frames, the model and the database are driven from here and the requester is
// answered at once or, while the membership frames are on their way, by the deferred route.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/number.h"
#include "platform/text.h"
#include "device/device.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "platform/owners.h"

namespace {

// The values are positions in the mqttCmdType table of mqtt_handle.cpp ("addGroup" stands at index
// 8), and route sends codes 8 to 13 here, so the three places must change together.
enum : int {
    E_ADD_GROUP = 8,
    E_DEL_GROUP = 9,
    E_GET_GROUP = 10,
    E_READ_GROUP = 11,
    E_WRITE_GROUP = 12,
    E_SET_GROUP_NAME = 13,
};

constexpr long long kGroupIdMax = 65535;
constexpr long long kChannelMax = 255;
// DALI short addresses run from 0 to 63. The frame byte is 2 * address + 1, so 63 gives 127, while
// 64 would give 129, which is already a group address.
constexpr long long kAddressMax = 63;
// The highest byte cmd_write_group fills is 24 (12 characters from offset 13), so the block must
// stay longer than that.
constexpr int kBlock = 32;
constexpr int kMembersMax = 256;


// Borrowed pointers for the length of one call: root and msgIdJson belong to the parsed message,
// msgid and gwSn to the caller's buffers. An answer that is sent later needs its own copy of the
// id. Without a message id msgIdJson is null while msgid is an empty string.
struct group_req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    const char* gwSn;
    uint8_t type;
};

cJSON* item(const cJSON* obj, const char* key) { return cJSON_GetObjectItem(obj, key); }
// cJSON_IsString accepts null, so the result of item() can be passed straight in for a missing
// key. The text still belongs to the request.
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A number item: absent gives fallback; a value outside lo..hi (or not a number) gives false.
bool number_or(const cJSON* obj, const char* key, long long lo, long long hi, long long fallback, long long* out) {
    const cJSON* it = item(obj, key);
    // Only a missing key takes the fallback. A key given as JSON null is an item and goes to the
    // range check instead.
    if (!it) {
        *out = fallback;
        return true;
    }
    return json_int_in(it, lo, hi, out);
}

// A request's number as the refusal echoes it (cut to a whole number, held to what an integer
// can carry); fallback when it is not a number.
long long shown(const cJSON* it, long long fallback) {
    // For example 70000 is echoed as 70000 and 7.9 as 7, while the string "7" or a missing item
    // gives the fallback.
    return cJSON_IsNumber(it) ? number_clamp_to<long long>(it->valuedouble) : fallback;
}

// The length is bounded by the array, so a serial that fills the whole field without a closing
// zero is not read past its end.
std::string own_serial() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// The reply stays the caller's to free; only the printed text is released here. When printing
// fails nothing is sent.
void send_json(const group_req_t& rq, cJSON* reply) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    LOG_DEBUG("out:%s", out);
    cJSON_free(out);
}

// {"cmd", "msgId" (when the request had one), "gwSn": the request's, then the numbers, "ack"}.
void send_refusal(const group_req_t& rq, const char* name, const long long* channel, long long groupId) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", name);
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", rq.gwSn);
    // A null channel leaves the key out of the reply, as delGroup wants it.
    if (channel) cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(*channel));
    cJSON_AddNumberToObject(r.get(), "groupId", static_cast<double>(groupId));
    cJSON_AddFalseToObject(r.get(), "ack");
    send_json(rq, r.get());
}

// Used where the result is known at once. Answers that wait for the bus hand the same values to
// mqtt_cmd_status_defer instead.
mqtt_cmd_pending_t answer_of(const group_req_t& rq, uint16_t channel, int groupId, bool ok) {
    return mqtt_cmd_answer(rq.client, rq.type, channel, groupId, rq.msgid, ok);
}

bool is_hex(char c) { return hex_value(c) >= 0; }

// ---- addGroup ----

// The members a request lists: each element's type and address, the previous element's where
// one is missing. An element that names no usable member is refused (bad is set).
std::vector<g_device_t> request_members(const cJSON* data, uint16_t channel, bool* bad, uint8_t* xy) {
    std::vector<g_device_t> out;
    // These four outlive the loop step, which is how an element inherits: {devType X, address 3},
    // {address 4} gives two members of type X. The first element has nothing to inherit and must
    // carry both.
    bool haveType = false, haveAddr = false;
    uint16_t type = 0;
    long long address = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        // A refused element does not end the loop. The usable ones are still returned and added,
        // and bad turns the final ack to false.
        if (!cJSON_IsObject(e)) {
            *bad = true;
            continue;
        }
        if (const cJSON* t = item(e, "devType")) {
            const char* s = text_of(t);
            // The length test comes first, so the four digit reads stay inside the string. Text
            // after the fourth digit is ignored, and four hex digits fit 16 bits.
            if (s && strnlen(s, 5) >= 4 && is_hex(s[0]) && is_hex(s[1]) && is_hex(s[2]) && is_hex(s[3])) {
                type = static_cast<uint16_t>(hexStrToInt(s, 4));
                haveType = true;
            } else {
                *bad = true;
                continue;
            }
        }
        if (item(e, "address")) {
            if (!number_or(e, "address", 0, kAddressMax, 0, &address)) {
                // An address beyond 63 would program another device or the whole bus.
                *bad = true;
                continue;
            }
            // The type is already remembered when an address is refused: after {devType X, address
            // 99} a following {address 4} still joins with type X.
            haveAddr = true;
        }
        if (!haveType || !haveAddr || !is_gear_type(type)) {
            *bad = true;
            continue;
        }
        // Set by one accepted member and never cleared here; the caller passes the group record's
        // own xyFlag, so it is stored with the group.
        if (type == DEV_TYPE_XY) *xy = 1;
        g_device_t m{type, static_cast<uint16_t>(address), channel, nullptr};
        bool dup = false;
        // The same type and address listed twice counts once and is no error. A repeat would
        // otherwise raise the group's size in cmd_add_group.
        for (const g_device_t& o : out) dup = dup || (o.deviceType == m.deviceType && o.address == m.address);
        if (!dup && static_cast<int>(out.size()) < kMembersMax) out.push_back(m);
    }
    return out;
}

// Works in a fixed order: check the numbers, collect the members, compare them with those already
// held, store, allocate the DALI group, update the model, queue frames, commit, answer. Returns 0
// only when the ack is true or the deferred answer starts out as true.
uint8_t cmd_add_group(const group_req_t& rq) {
    long long channel = 0, groupId = 0;
    // Both numbers are read before either is judged, so a refusal caused by the channel alone can
    // still name the group id.
    const bool chOk = number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    const bool idOk = number_or(rq.root, "groupId", 0, kGroupIdMax, 0, &groupId);
    if (!idOk || !chOk) {
        const cJSON* g = item(rq.root, "groupId");
        send_refusal(rq, "addGroupRes", &channel, idOk ? groupId : shown(g, -1));
        return 1;
    }
    const uint16_t ch = static_cast<uint16_t>(channel);
    const int gid = static_cast<int>(groupId);
    group_t rec{};
    rec.group_id = gid;
    // At most 63 bytes of the name are kept. Without a name the zeroed record holds an empty one.
    if (const char* name = text_of(item(rq.root, "name"))) snprintf(rec.groupName, sizeof rec.groupName, "%.63s", name);
    const cJSON* data = item(rq.root, "data");
    // Missing data is allowed and gives an empty member list; data that is not an array marks the
    // request bad.
    bool bad = data && !cJSON_IsArray(data);
    std::vector<g_device_t> members = cJSON_IsArray(data) ? request_members(data, ch, &bad, &rec.xyFlag)
                                                           : std::vector<g_device_t>{};
    // The group's size on the channel once these members are in: an extended group is
    // allocated for all its members, not for the ones this request adds.
    g_device_t held[kMembersMax];
    // Must run before insert_group_device below: once the new members are in the model, they could
    // no longer be told from the old ones.
    const int before = group_members_on_channel(ch, gid, held, kMembersMax);
    int count = before;
    // Runs parallel to members, so fresh[i] speaks of members[i]; neither list may be reordered
    // before the loop that programs them. With three members held and a request naming one of them
    // plus a new one, fresh is {false, true} and count is 4.
    std::vector<bool> fresh;
    for (const g_device_t& m : members) {
        bool in = false;
        for (int i = 0; i < before; ++i) in = in || (held[i].deviceType == m.deviceType && held[i].address == m.address);
        fresh.push_back(!in);
        if (!in) ++count;
    }
    LOG_DEBUG("channel:%d,group_id:%d,deviceSum:%d", ch, gid, static_cast<int>(members.size()));
    bool ok = !bad;
    localGroup_t result{};
    // This value stands when insertLocalGroup is not called, that is with no listed members or
    // fewer than two in the group.
    result.daliGroupId = DALI_GROUP_VIRTUAL;
    // Stays false when opening, storing or committing fails, and all three lead to the same
    // negative answer.
    bool stored = false;
    {
        // The members' rows and the DALI group's row in one change: members the disk did not take
        // join neither the model nor the gear's group, and the frames wait for the commit.
        group_change change;
        if (change.open() && store_group_members(ch, rec, members) == 0) {
            // A DALI group is requested only from two members up. The size is passed in one byte
            // and therefore held to 255; 256 would wrap to 0.
            if (!members.empty() && count >= 2)
                insertLocalGroup(ch, gid, static_cast<uint8_t>(std::min(count, 255)), &result);
            // When the group keeps its DALI group, the loop below programs the fresh members one
            // by one on channels up to 4. In the other new cases the whole group is programmed
            // after the loop.
            const bool kept = result.handleType == LOCAL_GROUP_HANDLE_NEW && result.status == 1;
            channel_group_t cg{};
            cg.channel = ch;
            for (size_t i = 0; i < members.size(); ++i) {
                const g_device_t& m = members[i];
                LOG_DEBUG("handleType:%d,channel:%d,daliGroupId:%d", result.handleType, ch, result.daliGroupId);
                // Every member is inserted before add_daliGrp_by_group_id is called, because that
                // call gets only the channel and the ids, not the member list.
                insert_group_device(cg, rec, m, 1);
                // A group that keeps its DALI group needs only its new members programmed.
                if (kept && fresh[i] && ch <= 4 &&
                    add_group_frame(result.daliGroupId, static_cast<uint8_t>(ch), static_cast<uint8_t>(2 * m.address + 1)) != 1)
                    ok = false;
            }
            // 0xFF is the DALI broadcast command address, so all gear on the channel is told to
            // leave this group. It must come before the group is programmed again, or the new
            // members would be removed too.
            if (result.handleType == LOCAL_GROUP_HANDLE_REPLACE) delete_group_frame(result.daliGroupId, static_cast<uint8_t>(ch), 0xFF);
            // Radio nodes take the command node by node; programming the whole group again is harmless.
            if ((result.handleType == LOCAL_GROUP_HANDLE_NEW && (!kept || ch > 4)) ||
                result.handleType == LOCAL_GROUP_HANDLE_REPLACE)
                add_daliGrp_by_group_id(ch, gid, result.daliGroupId);
            stored = change.commit();
        }
    }
    if (!stored) {
        send_mqtt_bak_data(answer_of(rq, ch, gid, false), "addGroupRes", 1);
        return 1;
    }
    // A new DALI group means frames are on their way, so the answer is deferred and carries ok as
    // its result so far. busTimeCount is cleared first, so the wait does not start from an old
    // count.
    if (result.handleType == LOCAL_GROUP_HANDLE_NEW) {
        busTimeCount.store(0);
        mqtt_cmd_status_defer(MQTT_WAIT_ADD_GROUP, rq.client, rq.type, ch, gid, rq.msgid, ok);
    } else {
        send_mqtt_bak_data(answer_of(rq, ch, gid, ok), "addGroupRes", 1);
    }
    show_local_group_list();
    // The cast loses nothing, as gid was checked against 65535.
    send_group_dali_group(static_cast<uint16_t>(gid));
    return ok ? 0 : 1;
}

// ---- delGroup ----

uint8_t cmd_del_group(const group_req_t& rq) {
    long long channel = 0, groupId = 0;
    // The channel only labels the answer. delete_group_stored gets the group id alone, so the
    // deletion is not limited to that channel.
    const bool chOk = number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    if (!number_or(rq.root, "groupId", 0, kGroupIdMax, 0, &groupId) || !chOk) {
        const cJSON* g = item(rq.root, "groupId");
        send_refusal(rq, "delGroupRes", nullptr, shown(g, -1));
        return 1;
    }
    const int gid = static_cast<int>(groupId);
    // The rows (the hand-over's too) first: a group the disk still holds keeps its gear and its model.
    if (delete_group_stored(gid) != 0) {
        send_mqtt_bak_data(answer_of(rq, static_cast<uint16_t>(channel), gid, false), "delGroupRes", 1);
        return 1;
    }
    // Reached only after the rows are gone. The count is cleared before the wait is registered, in
    // the same order as in cmd_add_group.
    busTimeCount.store(0);
    mqtt_cmd_status_defer(MQTT_WAIT_DEL_GROUP, rq.client, rq.type, static_cast<uint16_t>(channel), gid, rq.msgid, true);
    return 0;
}

// ---- getGroup ----

uint8_t cmd_get_group(const group_req_t& rq) {
    // "busDevice" starts a bus search, "stop" ends it, and any other string asks for the group
    // list. Without the flag nothing is sent.
    const char* flag = text_of(item(rq.root, "getFlag"));
    if (!flag) return 0;
    if (strcmp(flag, "busDevice") == 0) {
        // The entry function does not guard getGroup against a running search, because "stop" has
        // to get through; a second start is therefore turned away here.
        if (mqttSearchBusFlag.load() == 1) {
            sendSearchBusData(rq.client, rq.msgid, rq.type);
            return 1;
        }
        bus_cmd_t.busFlag = GROUP_BUS;
        bus_cmd_t.ClientFd = rq.client;
        bus_cmd_t.mqtt_type = rq.type;
        if (rq.msgIdJson) snprintf(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "%s", rq.msgid);
        // Set last: whoever sees the flag at 1 may read bus_cmd_t, so the requester's data must be
        // complete by then.
        mqttSearchBusFlag.store(1);
        return 0;
    }
    if (strcmp(flag, "stop") == 0) {
        // A device search is ended only by its own stop, through its abort path.
        if (mqttSearchBusFlag.load() == 1 && bus_cmd_t.busFlag != GROUP_BUS) {
            sendSearchBusData(rq.client, rq.msgid, rq.type);
            return 1;
        }
        // With no search running this changes nothing, and the requester still gets the same
        // "stop" answer.
        mqttSearchBusFlag.store(0);
        cjson_ptr r(cJSON_CreateObject());
        if (!r) return 1;
        cJSON_AddStringToObject(r.get(), "cmd", "getGroupRes");
        if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
        cJSON_AddStringToObject(r.get(), "searchFlag", "stop");
        cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
        cJSON_AddNumberToObject(r.get(), "searchStatus", 1);
        send_json(rq, r.get());
        return 1;
    }
    // Null instead of an empty string tells the list builder that the request had no message id.
    char* list = getGroupDeviceList(rq.msgIdJson ? rq.msgid : nullptr);
    if (!list) return 0;
    sendMQTTdata(rq.client, list, static_cast<int>(strlen(list)), rq.type);
    // The list is the caller's to release, with free and not cJSON_free as for printed replies.
    free(list);
    return 0;
}

// ---- readGroup ----

uint8_t cmd_read_group(const group_req_t& rq) {
    long long channel = 0, groupId = 0;
    // A bad channel skips the group id check, so the refusal takes the id from the item itself and
    // not from groupId.
    if (!number_or(rq.root, "channel", 0, kChannelMax, 0, &channel) ||
        !number_or(rq.root, "groupId", 0, kGroupIdMax, 0, &groupId)) {
        const cJSON* g = item(rq.root, "groupId");
        send_refusal(rq, "readGroupRes", &channel, shown(g, -1));
        return 1;
    }
    // Gets the client, message id and type because no reply is sent from here on success.
    readGroupDevice(static_cast<uint16_t>(channel), static_cast<int>(groupId), rq.client, rq.msgid, rq.type);
    send_group_dali_group(static_cast<uint16_t>(groupId));
    return 0;
}

// ---- writeGroup ----

void send_write_reply(const group_req_t& rq, const long long* channel, long long groupId, bool ack) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", "writeGroupRes");
    // Unlike send_refusal this always writes msgId, as an empty string when the request had none,
    // and names the gateway by its own serial and not by the request's.
    cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
    if (channel) cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(*channel));
    cJSON_AddNumberToObject(r.get(), "groupId", static_cast<double>(groupId));
    cJSON_AddBoolToObject(r.get(), "ack", ack ? 1 : 0);
    send_json(rq, r.get());
}

uint8_t cmd_write_group(const group_req_t& rq) {
    const cJSON* g = item(rq.root, "groupId");
    // The group must be named here: the usual fallback of 0 would turn a request without an id
    // into a command to group 0.
    if (!cJSON_IsNumber(g)) {
        send_write_reply(rq, nullptr, -1, false);
        return 1;
    }
    long long groupId = 0, channel = 0;
    if (!number_or(rq.root, "groupId", 0, kGroupIdMax, 0, &groupId)) {
        send_write_reply(rq, nullptr, shown(g, -1), false);
        return 1;
    }
    const cJSON* c = item(rq.root, "channel");
    // The channel is only echoed in the reply and never reaches group_device_control, so it is
    // clamped to an integer and not checked against a channel range.
    if (cJSON_IsNumber(c)) channel = number_clamp_to<long long>(c->valuedouble);
    const cJSON* data = item(rq.root, "data");
    if (!cJSON_IsArray(data)) return 0;
    // Byte 0 is on/off, 1-2 dimmer, 3-4 CCT, 5 W, 6 amber, 13-24 the RGB text; pairs have the high
    // byte first. A bit in mask says that its bytes were given, which tells a requested 0 from an
    // untouched one.
    uint8_t block[kBlock] = {};
    uint32_t mask = 0;
    // Kept between elements, so one without a dpid uses the previous one; -1 means none has been
    // seen. When a dpid comes twice, the later value overwrites the earlier.
    long long dpid = -1;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        if (!cJSON_IsObject(e)) continue;
        const cJSON* d = item(e, "dpid");
        if (cJSON_IsNumber(d)) dpid = number_clamp_to<long long>(d->valuedouble);
        if (dpid < 0) continue;
        const cJSON* v = item(e, "value");
        // Clamps before the cast, since converting a double that does not fit the integer is
        // undefined. With hi 255, 12.9 gives 12, -3 gives 0 and 300 gives 255. A missing or
        // non-numeric value gives 0, as does a literal so large that it parses to infinity.
        auto number = [&](double hi) -> long long {
            if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble)) return 0;
            return static_cast<long long>(std::clamp(std::trunc(v->valuedouble), 0.0, hi));
        };
        switch (dpid) {
        case 20:
            mask |= 1u << BIT_DPID_ONOFF;
            // Only the JSON literal true switches on; the number 1 or the string "true" counts as
            // off.
            block[0] = cJSON_IsTrue(v) ? 1 : 0;
            break;
        case 21:
            mask |= 1u << BIT_DPID_W;
            block[5] = static_cast<uint8_t>(number(255));
            break;
        case 22: {
            mask |= 1u << BIT_DPID_DIMMER;
            long long l = number(65535);
            // 1000 is 0x03E8 and is stored as 0x03, 0xE8.
            block[1] = static_cast<uint8_t>(l >> 8);
            block[2] = static_cast<uint8_t>(l);
            break;
        }
        case 23: {
            mask |= 1u << BIT_DPID_CCT;
            long long k = number(65535);
            LOG_DEBUG("VALUE:%d", static_cast<int>(k));
            block[3] = static_cast<uint8_t>(k >> 8);
            block[4] = static_cast<uint8_t>(k);
            LOG_DEBUG("BIT_DPID_CCT H:%02X", block[3]);
            LOG_DEBUG("BIT_DPID_CCT L:%02X", block[4]);
            break;
        }
        case 24: {
            const char* t = text_of(v);
            // Text shorter than 12 characters is skipped before the mask bit is set, so the colour
            // stays untouched. Longer text is cut to 12.
            if (!t || strnlen(t, 12) < 12) break;
            mask |= 1u << BIT_DPID_RGB;
            // The characters are copied as they are, without a terminator; byte 25 is still zero
            // from the initialisation and ends the text.
            memcpy(block + 13, t, 12);
            break;
        }
        case 27:
            mask |= 1u << BIT_DPID_AMBER;
            block[6] = static_cast<uint8_t>(number(255));
            break;
        default:
            break;
        }
    }
    int ret = group_device_control(static_cast<uint16_t>(groupId), mask, block, CONTRL_BY_OBJCT_IDLE);
    LOG_DEBUG("[%s]--ret:%d", "mqttWriteGroup", ret);
    // The ack follows the sign of ret, while the function returns 0 either way.
    send_write_reply(rq, &channel, groupId, ret >= 0);
    return 0;
}

// ---- setGroupName ----

uint8_t cmd_set_group_name(const group_req_t& rq) {
    long long channel = 0, groupId = 0;
    const bool chOk = number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    const cJSON* g = item(rq.root, "groupId");
    // As in writeGroup a missing id is refused, so that group 0 is not renamed by default.
    if (!chOk || !cJSON_IsNumber(g) || !number_or(rq.root, "groupId", 0, kGroupIdMax, 0, &groupId)) {
        // A group id beyond 16 bits would rename another group.
        send_refusal(rq, "setGroupNameRes", &channel, shown(g, -1));
        return 1;
    }
    // Stays true when no name is given: nothing is renamed and the request is acknowledged.
    bool ok = true;
    if (const char* name = text_of(item(rq.root, "name"))) {
        // 63 bytes and the terminator, the same cut as in cmd_add_group, so both commands keep
        // names of equal length.
        char cut[64];
        snprintf(cut, sizeof cut, "%.63s", name);
        // Every channel's rows, as the model renames the group on every channel.
        ok = rename_group_stored(static_cast<int>(groupId), cut) == 0;
    }
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return 0;
    cJSON_AddStringToObject(r.get(), "cmd", "setGroupNameRes");
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", rq.gwSn);
    cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(channel));
    cJSON_AddNumberToObject(r.get(), "groupId", static_cast<double>(groupId));
    cJSON_AddBoolToObject(r.get(), "ack", ok ? 1 : 0);
    send_json(rq, r.get());
    return 0;
}

// Narrower than mqtt_cmd_status_busy: a read has to wait only while members are being added or
// removed, not for other pending commands.
bool group_membership_busy() {
    return mqtt_cmd_status.mqttCmdAddGroup.load() || mqtt_cmd_status.mqttCmdDelGroup.load() ||
           mqtt_cmd_status.mqttCmdDelGroupDevice.load();
}

}  // namespace

uint8_t mqtt_handle_group_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType) {
    if (!root) return 0;
    // Null texts become empty ones here, so the handlers can print msgid and gwSn without checking
    // them.
    group_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", gwSn ? gwSn : "", type};
    // These four are turned away during a search or while the bus is busy, before any handler
    // runs. getGroup and setGroupName pass: the first must be able to stop a search, the second
    // sends no frames from here.
    if (cmdType == E_ADD_GROUP || cmdType == E_DEL_GROUP || cmdType == E_WRITE_GROUP || cmdType == E_READ_GROUP) {
        if (mqttSearchBusFlag.load() == 1) {
            sendSearchBusData(ClientFd, rq.msgid, type);
            return 1;
        }
        const bool busy = cmdType == E_READ_GROUP ? group_membership_busy() : mqtt_cmd_status_busy() != 0;
        if (busy) {
            sendBusBusyData(ClientFd, rq.msgid, type);
            return 1;
        }
    }
    switch (cmdType) {
    case E_ADD_GROUP: return cmd_add_group(rq);
    case E_DEL_GROUP: return cmd_del_group(rq);
    case E_GET_GROUP: return cmd_get_group(rq);
    case E_READ_GROUP: return cmd_read_group(rq);
    case E_WRITE_GROUP: return cmd_write_group(rq);
    case E_SET_GROUP_NAME: return cmd_set_group_name(rq);
    default: return 0;
    }
}
