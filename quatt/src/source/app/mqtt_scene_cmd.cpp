// Scene commands over MQTT: addScene, delScene, getScene, readScene, writeScene, setSceneName
// and clearDaliGroupAndScene. Members are checked before anything changes; a scene that holds a
// DALI scene has its members' values stored in the gear and is answered once the bus is idle.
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
#include "platform/db.h"
#include "platform/number.h"
#include "platform/text.h"
#include "device/device.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "group/group.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"
#include "platform/owners.h"

namespace {

// Checks scene requests, applies them to the scene store, the model and the DALI gear, and answers
// the requester. The entry point first turns away requests that collide with a running bus search
// or a pending command, then hands a scene_req_t to one handler per code. Adding, renaming and
// clearing work inside a change object that must open before anything is written and commit before
// success is reported. Commands that put frames on the bus leave their answer to
// mqtt_cmd_status_defer; the others reply before they return.
enum : int {
    E_ADD_SCENE = 14,
    E_DEL_SCENE = 15,
    E_GET_SCENE = 16,
    E_READ_SCENE = 17,
    E_WRITE_SCENE = 18,
    E_SET_SCENE_NAME = 19,
    E_CLEAR_GROUP_SCENE = 20,
};

constexpr long long kSceneIdMax = 65535;
constexpr long long kChannelMax = 255;
// DALI short addresses run from 0 to 63.
constexpr long long kAddressMax = 63;
// Limits both the members taken from one request and the array that receives the scene's present
// members, so the two stay in step.
constexpr int kMembersMax = 256;


// The entry point replaces a null msgid or gwSn with "", so handlers may print both directly;
// msgIdJson is what tells whether the request carried an id. The pointers are borrowed for the
// call.
struct scene_req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    const char* gwSn;
    uint8_t type;
};

cJSON* item(const cJSON* obj, const char* key) { return cJSON_GetObjectItem(obj, key); }
// Passes null through, so it can wrap a lookup directly. The text belongs to the request tree.
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A missing key succeeds with the fallback, which is not range-checked, so a fallback outside
// lo..hi can mark "missing". False means the key was there but its value was refused.
bool number_or(const cJSON* obj, const char* key, long long lo, long long hi, long long fallback, long long* out) {
    const cJSON* it = item(obj, key);
    if (!it) {
        *out = fallback;
        return true;
    }
    return json_int_in(it, lo, hi, out);
}

// For echoing numbers in a reply, even refused ones: sceneId 70000 is out of range but is still
// shown as 70000. The clamp keeps the conversion to an integer defined for huge values.
long long shown_number(const cJSON* obj, const char* key, long long fallback) {
    const cJSON* it = item(obj, key);
    return cJSON_IsNumber(it) ? number_clamp_to<long long>(it->valuedouble) : fallback;
}

// Bounded by the array size, since boardSn may have no terminator when full.
std::string own_serial() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// Only the printed text is freed here; the reply object stays with the caller.
void send_json(const scene_req_t& rq, cJSON* reply) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    LOG_DEBUG("out:%s", out);
    cJSON_free(out);
}

// Takes ownership of text and releases it with free, where send_json uses cJSON_free for text that
// cJSON printed.
void send_text(const scene_req_t& rq, char* text) {
    if (!text) return;
    sendMQTTdata(rq.client, text, static_cast<int>(strlen(text)), rq.type);
    free(text);
}

bool is_hex(char c) { return hex_value(c) >= 0; }

// ---- addScene ----

// The arc level stored for a level of value tenths of a percent: the table entry below the
// percentage (a value of 0 counts as 1 %).
uint8_t stored_level(long long value) {
    // Limits the value to 0..1000 tenths and rounds to whole percent: 505 becomes 50.5, then 51,
    // and reads table entry 50.
    long long p = static_cast<long long>(std::floor(std::min<long long>(std::max<long long>(value, 0), 1000) / 10.0 + 0.5));
    if (value == 0) p = 1;
    // Values 1 to 4 round down to 0 and would index entry -1 without this lower bound.
    p = std::clamp<long long>(p, 1, 101);
    return dimmer_curve[p - 1];
}

// dev starts value-initialised, so propType has no bits until a property sets one.
struct member_t {
    scene_device_t dev{};
    bool ok = true;
};

// Reads one member; type, address and channel decide whether it is accepted, while an odd property
// does not refuse it. *xy is only ever set to 1, so a single XY member marks the whole scene.
member_t parse_member(const cJSON* e, uint16_t channel, uint8_t* xy) {
    member_t out;
    const char* t = text_of(item(e, "devType"));
    // A member without "channel" takes the request's channel. A missing "address" comes back as -1
    // and is refused by the check below.
    long long address = 0, ch = channel;
    // Looking at nine characters is enough to tell an eight-digit type from a longer text, which
    // is refused.
    size_t n = t ? strnlen(t, 9) : 0;
    bool hex = n >= 1 && n <= 8;
    for (size_t i = 0; hex && i < n; ++i) hex = is_hex(t[i]);
    // An address beyond 63 would store the scene in other gear.
    if (!hex || !number_or(e, "address", 0, kAddressMax, -1, &address) || address < 0 ||
        !number_or(e, "channel", 0, kChannelMax, channel, &ch)) {
        out.ok = false;
        return out;
    }
    out.dev.devType = static_cast<uint16_t>(hexStrToInt(t, static_cast<int>(n)));
    if (out.dev.devType == DEV_TYPE_XY) *xy = 1;
    out.dev.address = static_cast<uint16_t>(address);
    out.dev.channel = static_cast<uint16_t>(ch);
    const cJSON* props = item(e, "property");
    // A member without a property list is still valid; its propType stays empty.
    if (!cJSON_IsArray(props)) return out;
    scene_property& p = out.dev.property;
    // Declared outside the loop, so an entry without a numeric "dpid" is read under the last one
    // seen. Before any was seen, -1 matches no case.
    long long dpid = -1;
    const cJSON* pe = nullptr;
    cJSON_ArrayForEach(pe, props) {
        if (!cJSON_IsObject(pe)) continue;
        const cJSON* d = item(pe, "dpid");
        if (cJSON_IsNumber(d)) dpid = number_clamp_to<long long>(d->valuedouble);
        const cJSON* v = item(pe, "value");
        const bool num = cJSON_IsNumber(v) && std::isfinite(v->valuedouble);
        // Limited before the cast, so -5 gives 0 and 70000 gives 65535; anything that is not a
        // finite number counts as 0.
        const long long iv = num ? static_cast<long long>(std::clamp(v->valuedouble, 0.0, 65535.0)) : 0;
        switch (dpid) {
        case 20:
        case 22:
            // The type of "value" selects the meaning: a number is a level in tenths of a percent,
            // true is full on, anything else is off. A number of 1200 is kept as 1000, and the arc
            // level comes from table entry 99.
            if (num) {
                p.value = static_cast<uint16_t>(std::min<long long>(iv, 1000));
                p.status = 0;
                p.dimmer = stored_level(iv);
                out.dev.propType |= 1u << BIT_DPID_DIMMER;
            } else if (cJSON_IsTrue(v)) {
                p.status = 1;
                // 254 is the highest DALI arc level.
                p.dimmer = 254;
                out.dev.propType |= 1u << BIT_DPID_ONOFF;
            } else {
                p.status = 0;
                p.dimmer = 0;
                out.dev.propType |= 1u << BIT_DPID_ONOFF;
            }
            break;
        case 21:
            // The property bit is set even when the value is no number; white then keeps what it
            // held before.
            if (num) p.white = static_cast<uint16_t>(std::min<long long>(iv, 255));
            out.dev.propType |= 1u << BIT_DPID_W;
            break;
        case 23:
            if (num) p.cctValue = static_cast<uint16_t>(iv);
            out.dev.propType |= 1u << BIT_DPID_CCT;
            break;
        case 27:
            if (num) p.amber = static_cast<uint16_t>(std::min<long long>(iv, 255));
            out.dev.propType |= 1u << BIT_DPID_AMBER;
            break;
        case 24:
            // Unlike the numeric cases, the colour bit is set only when there is text to store.
            if (const char* h = text_of(v)) {
                snprintf(p.hsv, sizeof p.hsv, "%.15s", h);
                out.dev.propType |= 1u << BIT_DPID_RGB;
            }
            break;
        default:
            break;
        }
    }
    return out;
}

// The immediate answer of addScene/delScene.
mqtt_cmd_pending_t scene_answer(const scene_req_t& rq, uint16_t channel, int sceneId, bool ok) {
    return mqtt_cmd_answer(rq.client, rq.type, channel, sceneId, rq.msgid, ok);
}

// Works in four stages: check the ids, collect the members, store and program them as one change,
// then answer now or once the bus is done.
uint8_t cmd_add_scene(const scene_req_t& rq) {
    long long channel = 0, sceneId = 0;
    const bool chOk = number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    // number_or accepts a missing key, so the presence of "sceneId" needs its own test.
    if (!chOk || !item(rq.root, "sceneId") || !number_or(rq.root, "sceneId", 0, kSceneIdMax, 0, &sceneId)) {
        cjson_ptr r(cJSON_CreateObject());
        if (!r) return 1;
        cJSON_AddStringToObject(r.get(), "cmd", "addSceneRes");
        if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
        cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
        cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(shown_number(rq.root, "channel", 0)));
        cJSON_AddNumberToObject(r.get(), "sceneId", static_cast<double>(shown_number(rq.root, "sceneId", -1)));
        cJSON_AddFalseToObject(r.get(), "ack");
        send_json(rq, r.get());
        return 1;
    }
    const uint16_t ch = static_cast<uint16_t>(channel);
    const int sid = static_cast<int>(sceneId);
    LOG_DEBUG("channel:%d,scene id:%d", ch, sid);
    scene_t rec{};
    rec.scene_id = sid;
    if (const char* name = text_of(item(rq.root, "name"))) snprintf(rec.sceneName, sizeof rec.sceneName, "%.63s", name);
    const cJSON* data = item(rq.root, "data");
    const cJSON* devices = cJSON_IsObject(data) ? item(data, "device") : nullptr;
    if (!cJSON_IsArray(devices)) {
        show_dali_scene_list();
        return 0;
    }
    bool ok = true;
    std::vector<scene_device_t> members;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, devices) {
        member_t m = cJSON_IsObject(e) ? parse_member(e, ch, &rec.xyFlag) : member_t{{}, false};
        if (!m.ok) {
            // A malformed member makes the answer false but does not stop the others, which are
            // still stored.
            ok = false;
            continue;
        }
        if (static_cast<int>(members.size()) < kMembersMax) members.push_back(m.dev);
    }
    // The scene's size on the channel once these members are in.
    scene_device_t held[kMembersMax];
    // Read before the change opens, so these are the members from before this request. The loops
    // index held up to this count, so it must not exceed kMembersMax.
    const int before = scene_members_on_channel(ch, sid, held, kMembersMax);
    int count = before;
    for (const scene_device_t& m : members) {
        bool in = false;
        for (int i = 0; i < before; ++i)
            in = in || (held[i].devType == m.devType && held[i].channel == m.channel && held[i].address == m.address);
        // Only members the scene did not hold yet add to its size: with 5 held and 3 listed, 2 of
        // them already held, the count becomes 6.
        if (!in) ++count;
    }
    // Capped because the field is one byte: 300 would otherwise wrap to 44.
    rec.deviceSum = static_cast<uint8_t>(std::min(count, 255));
    DaliVirtualScene_t result{};
    // Starts as "no DALI scene", so when insert_local_scene is not called the test of dali below
    // fails.
    result.daliSceneId = 0xFF;
    result.scene_id = -1;
    const char* objType = cJSON_IsObject(data) ? text_of(item(data, "objType")) : nullptr;
    bool dali = false, stored = false;
    {
        // The scene's number, its rows and the frames that store it in the gear are one change:
        // a file that cannot take the rows leaves the gear and the model as they are.
        scene_change change;
        if (change.open()) {
            if (objType && strcmp(objType, "device") == 0 && !members.empty())
                insert_local_scene(ch, sid, rec.deviceSum, &result);
            LOG_DEBUG("handelType:%d,dali scene id:%d", result.handleType, result.daliSceneId);
            // DALI gear has sixteen scenes, 0 to 15; the initial 0xFF falls outside.
            dali = result.handleType == 1 && result.daliSceneId < 16;
            for (const scene_device_t& m : members) {
                // rec is shared by all rows, so its type is set again for each member.
                rec.devType = m.devType;
                // Gear on another bus does not hear this channel's GO TO SCENE: it is stored, not
                // programmed, and the recall drives it on its own.
                if (dali && is_gear_type(m.devType) && m.channel == ch) {
                    busTimeCount.store(0);
                    LOG_DEBUG("device type:%04X,channelScene:%d", m.devType, ch);
                    // A failure here only turns the answer false; the member's row is still
                    // written below.
                    if (scene_program_member(ch, m, result.daliSceneId, sid) < 0) ok = false;
                }
                insert_scene_device(ch, rec, m, m.property, 1);
            }
            // Members of the scene from before it got its DALI scene are stored in the gear as well.
            if (dali && result.flag == 0)
                for (int i = 0; i < before; ++i) {
                    // Members named in the request were programmed above with their new values;
                    // programming the held copy as well would put the old values back.
                    bool listed = false;
                    for (const scene_device_t& m : members)
                        listed = listed ||
                                 (held[i].devType == m.devType && held[i].channel == m.channel && held[i].address == m.address);
                    if (!listed && held[i].channel == ch) scene_program_member(ch, held[i], result.daliSceneId, sid);
                }
            // Comes after every row. When the change did not open, stored stays false and the
            // refusal below is sent.
            stored = change.commit();
        }
    }
    if (!stored) {
        send_mqtt_bak_data(scene_answer(rq, ch, sid, false), "addSceneRes", 2);
        return 1;
    }
    // Programmed gear is answered later through the deferred status, with ok carried along so that
    // a bad member still yields false. Without a DALI scene the answer goes out at once.
    if (dali)
        mqtt_cmd_status_defer(MQTT_WAIT_ADD_SCENE, rq.client, rq.type, ch, sid, rq.msgid, ok);
    else
        send_mqtt_bak_data(scene_answer(rq, ch, sid, ok), "addSceneRes", 2);
    show_dali_scene_list();
    return ok ? 0 : 1;
}

// ---- the others ----

uint8_t cmd_del_scene(const scene_req_t& rq) {
    long long channel = 0, sceneId = 0;
    // Both numbers are optional here and default to 0, unlike addScene, which insists on
    // "sceneId".
    if (!number_or(rq.root, "channel", 0, kChannelMax, 0, &channel) ||
        !number_or(rq.root, "sceneId", 0, kSceneIdMax, 0, &sceneId)) {
        send_mqtt_bak_data(scene_answer(rq, 0, static_cast<int>(shown_number(rq.root, "sceneId", -1)), false),
                           "delSceneRes", 2);
        return 1;
    }
    // Stored first: a file that cannot take the change keeps the scene everywhere, the gear's too.
    if (remove_scene_stored(static_cast<int>(sceneId)) != 0) {
        send_mqtt_bak_data(scene_answer(rq, static_cast<uint16_t>(channel), static_cast<int>(sceneId), false),
                           "delSceneRes", 2);
        return 1;
    }
    busTimeCount.store(0);
    mqtt_cmd_status_defer(MQTT_WAIT_DEL_SCENE, rq.client, rq.type, static_cast<uint16_t>(channel),
                          static_cast<int>(sceneId), rq.msgid, true);
    show_dali_scene_list();
    return 0;
}

// "getFlag" selects the action: "busDevice" starts a scene search on the bus, "stop" ends one, and
// any other text returns the scene list.
uint8_t cmd_get_scene(const scene_req_t& rq) {
    long long channel = 0;
    number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    const char* flag = text_of(item(rq.root, "getFlag"));
    if (!flag) return 0;
    if (strcmp(flag, "busDevice") == 0) {
        // bus_cmd_t describes the running search, so it may be refilled only while none is under
        // way.
        if (mqttSearchBusFlag.load() == 1) {
            sendSearchBusData(rq.client, rq.msgid, rq.type);
            return 1;
        }
        bus_cmd_t.busFlag = SCENE_BUS;
        bus_cmd_t.channel = static_cast<uint16_t>(channel);
        bus_cmd_t.ClientFd = rq.client;
        bus_cmd_t.mqtt_type = rq.type;
        if (rq.msgIdJson) snprintf(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "%s", rq.msgid);
        // Raised last, after the request fields are filled in, because the flag is what marks the
        // search as running.
        mqttSearchBusFlag.store(1);
        return 0;
    }
    if (strcmp(flag, "stop") == 0) {
        // A device search is ended only by its own stop, through its abort path.
        if (mqttSearchBusFlag.load() == 1 && bus_cmd_t.busFlag != SCENE_BUS) {
            sendSearchBusData(rq.client, rq.msgid, rq.type);
            return 1;
        }
        // With no search running the stop is still answered normally.
        mqttSearchBusFlag.store(0);
        cjson_ptr r(cJSON_CreateObject());
        if (!r) return 1;
        cJSON_AddStringToObject(r.get(), "cmd", "getSceneRes");
        if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
        cJSON_AddStringToObject(r.get(), "searchFlag", "stop");
        cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
        cJSON_AddNumberToObject(r.get(), "searchStatus", 1);
        send_json(rq, r.get());
        return 1;
    }
    char* list = getSceneList(rq.msgid, 0);
    LOG_DEBUG("[%s][%d]out:%s", "mqttGetScene", __LINE__, list ? list : "");
    send_text(rq, list);
    return 0;
}

uint8_t cmd_read_scene(const scene_req_t& rq) {
    long long channel = 0, sceneId = -1;
    number_or(rq.root, "channel", 0, kChannelMax, 0, &channel);
    // A refused number is turned into -1, the same value a missing one gets.
    if (!number_or(rq.root, "sceneId", 0, kSceneIdMax, -1, &sceneId)) sceneId = -1;
    send_text(rq, getSceneDevice(static_cast<uint16_t>(channel), static_cast<int>(sceneId), rq.msgid));
    return 0;
}

// The ack and the return value differ: the ack tells whether the scene control succeeded, while
// the return value only tells whether the id was valid.
uint8_t cmd_write_scene(const scene_req_t& rq) {
    long long sceneId = 0;
    const bool idOk = number_or(rq.root, "sceneId", 0, kSceneIdMax, 0, &sceneId);
    // With a refused id no device is driven, and -1 makes the ack false.
    const int ret = idOk ? scene_device_control(static_cast<int>(sceneId), CONTRL_BY_OBJCT_IDLE) : -1;
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return 0;
    cJSON_AddStringToObject(r.get(), "cmd", "writeSceneRes");
    cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
    cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(shown_number(rq.root, "channel", 0)));
    cJSON_AddNumberToObject(r.get(), "sceneId", static_cast<double>(idOk ? sceneId : shown_number(rq.root, "sceneId", -1)));
    cJSON_AddBoolToObject(r.get(), "ack", ret >= 0 ? 1 : 0);
    send_json(rq, r.get());
    return idOk ? 0 : 1;
}

uint8_t cmd_set_scene_name(const scene_req_t& rq) {
    long long channel = 0, sceneId = 0;
    const bool ok = number_or(rq.root, "channel", 0, kChannelMax, 0, &channel) &&
                    number_or(rq.root, "sceneId", 0, kSceneIdMax, 0, &sceneId);
    // Starts from the number checks alone, so a valid request without a "name" is acknowledged
    // with nothing written.
    bool stored = ok;
    if (ok) {
        if (const char* name = text_of(item(rq.root, "name"))) {
            // Holds 63 bytes and the terminator, the same limit addScene puts on a name. The row
            // and the model get the same cut text.
            char cut[64];
            snprintf(cut, sizeof cut, "%.63s", name);
            scene_change change;
            stored = change.open() &&
                     update_sceneDb(static_cast<uint16_t>(channel), static_cast<int>(sceneId), cut) == 0;
            // The model takes the new name only after the row was accepted.
            if (stored) update_scene_name(static_cast<uint16_t>(channel), static_cast<int>(sceneId), cut);
            stored = stored && change.commit();
        }
    }
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return 0;
    cJSON_AddStringToObject(r.get(), "cmd", "setSceneNameRes");
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    // Uses the serial given to the entry point, where the other replies built here read the
    // board's own.
    cJSON_AddStringToObject(r.get(), "gwSn", rq.gwSn);
    cJSON_AddNumberToObject(r.get(), "sceneId", static_cast<double>(ok ? sceneId : shown_number(rq.root, "sceneId", -1)));
    cJSON_AddBoolToObject(r.get(), "ack", stored ? 1 : 0);
    send_json(rq, r.get());
    return ok ? 0 : 1;
}

// Whether the registry lists the device (what clear_device_group_scene would find).
bool registered(const device_infor_class& d) {
    // Held for the whole walk, since the channel and device lists are shared; the table is looked
    // at only once it exists.
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = public_bus_device.bus_channel ? find_bus_channel(d.channel) : nullptr;
    for (channel_device_t* x = ch ? ch->channel_device : nullptr; x; x = x->next)
        if (x->mDeviceInfor.mDevAddr == d.mDevAddr && x->mDeviceInfor.mDevType == d.mDevType) return true;
    return false;
}

// Clears one device from all groups or all scenes. Each refusal after the clearType check, be it a
// bad field, an unregistered device or a failed store, ends in the same false reply at the bottom.
uint8_t cmd_clear_group_scene(const scene_req_t& rq) {
    const cJSON* data = item(rq.root, "data");
    if (!cJSON_IsObject(data)) return 0;
    long long channel = 0, address = 0;
    const char* t = text_of(item(data, "devType"));
    bool valid = number_or(data, "channel", 0, kChannelMax, 0, &channel) &&
                 number_or(data, "address", 0, kAddressMax, 0, &address) && t && strnlen(t, 4) == 4;
    // At least four characters were found above, so these reads stay inside the text; longer types
    // are allowed.
    for (int i = 0; valid && i < 4; ++i) valid = is_hex(t[i]);
    device_infor_class d{};
    // Shown in the reply when the request is refused before a type was read.
    char typeText[8] = "0000";
    if (valid) {
        d.mDevType = static_cast<uint16_t>(hexStrToInt(t, 4));
        // Two more hex digits give the instance: "010203" is type 0x0102 with instance 3. A
        // shorter type leaves it at 0.
        if (strnlen(t, 7) >= 6 && is_hex(t[4]) && is_hex(t[5])) d.instanceNo = static_cast<uint8_t>(hexStrToInt(t + 4, 2));
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address);
        d.dt = is_gear_type(d.mDevType) ? 1 : 2;
        // The type is printed again from the parsed numbers, so the reply shows upper-case digits,
        // with the instance only when the request's text had at least six characters.
        if (strnlen(t, 7) >= 6)
            snprintf(typeText, sizeof typeText, "%04X%02X", d.mDevType, d.instanceNo);
        else
            snprintf(typeText, sizeof typeText, "%04X", d.mDevType);
        LOG_DEBUG("devType:%04X,channel:%d,addr:%d", d.mDevType, d.channel, d.mDevAddr);
    }
    const char* clearType = text_of(item(rq.root, "clearType"));
    if (!clearType) return 0;
    LOG_DEBUG("clearType:%s", clearType);
    bool done = false;
    // Anything but "group" must be "scene" exactly; other texts fall through to the refusal.
    const bool group = strcmp(clearType, "group") == 0;
    if (valid && (group || strcmp(clearType, "scene") == 0) && registered(d)) {
        // The memberships' rows first: the REMOVE frames wait for their commit, and a file that
        // cannot take them leaves the gear, the model and the registry as they were.
        if (group) {
            group_change change;
            if (change.open()) {
                // Covers all sixteen DALI groups. The address goes out as a DALI command byte,
                // twice the short address plus 1: address 5 gives 11, and 63 gives 127.
                for (uint8_t g = 0; g < 16; ++g)
                    delete_group_frame(g, static_cast<uint8_t>(channel), static_cast<uint8_t>(2 * address + 1));
                // The group model follows the gear: the device is no longer a member anywhere.
                remove_member_from_all_groups(g_device_t{d.mDevType, d.mDevAddr, d.channel, nullptr});
                done = change.commit();
            }
        } else {
            scene_change change;
            if (change.open()) {
                // Covers all sixteen DALI scenes; this call takes the plain short address, not the
                // doubled form used for groups.
                for (uint8_t n = 0; n < 16; ++n)
                    delete_gear_scene(n, static_cast<uint8_t>(channel), static_cast<uint8_t>(address), 3);
                scene_device_t m{};
                // Type, channel and address are the three fields by which addScene also recognises
                // a member.
                m.devType = d.mDevType;
                m.channel = d.channel;
                m.address = d.mDevAddr;
                remove_member_from_all_scenes(m);
                done = change.commit();
            }
        }
        // The registry is updated only after the commit succeeded, with 1 for groups and 2 for
        // scenes.
        if (done) clear_device_group_scene(d, group ? 1 : 2);
    }
    if (done) {
        mqtt_cmd_status_defer(MQTT_WAIT_GETDEV_PARAMER, rq.client, rq.type, d.channel, 0, rq.msgid, true);
        return 0;
    }
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return 1;
    cJSON_AddStringToObject(r.get(), "cmd", "clearDaliGroupAndSceneRes");
    cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    // The numbers are taken from "data", where this command carries them, and are shown even when
    // they were out of range.
    cJSON_AddNumberToObject(r.get(), "channel", static_cast<double>(shown_number(data, "channel", 0)));
    cJSON_AddStringToObject(r.get(), "devType", typeText);
    cJSON_AddNumberToObject(r.get(), "address", static_cast<double>(shown_number(data, "address", 0)));
    cJSON_AddStringToObject(r.get(), "gwSn", own_serial().c_str());
    cJSON_AddFalseToObject(r.get(), "ack");
    send_json(rq, r.get());
    return 1;
}

// Narrower than mqtt_cmd_status_busy: reading scenes has to wait only while scene memberships are
// being added or deleted.
bool scene_membership_busy() {
    return mqtt_cmd_status.mqttCmdAddScene.load() || mqtt_cmd_status.mqttCmdDelScene.load() ||
           mqtt_cmd_status.mqttCmdDelSceneDevice.load();
}

}  // namespace

// Returns 0 without a reply for a null root or an unknown code. The search and busy checks come
// before the dispatch, so a refused request changes nothing.
uint8_t mqtt_handle_scene_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType) {
    if (!root) return 0;
    // Null texts become "" because the handlers pass them on as C strings.
    scene_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", gwSn ? gwSn : "", type};
    // While a bus search runs, only a rename and the "stop" form of getScene get through; the rest
    // are answered with the search status.
    if (cmdType != E_SET_SCENE_NAME && mqttSearchBusFlag.load() == 1 &&
        !(cmdType == E_GET_SCENE && text_of(item(root, "getFlag")) && strcmp(text_of(item(root, "getFlag")), "stop") == 0)) {
        sendSearchBusData(ClientFd, rq.msgid, type);
        return 1;
    }
    bool busy = false;
    // Commands that change or recall scenes wait for any pending command. Renaming and clearing
    // are not held back by either busy test.
    if (cmdType == E_ADD_SCENE || cmdType == E_DEL_SCENE || cmdType == E_WRITE_SCENE) busy = mqtt_cmd_status_busy() != 0;
    if (cmdType == E_GET_SCENE || cmdType == E_READ_SCENE) busy = scene_membership_busy();
    if (busy) {
        sendBusBusyData(ClientFd, rq.msgid, type);
        return 1;
    }
    switch (cmdType) {
    case E_ADD_SCENE: return cmd_add_scene(rq);
    case E_DEL_SCENE: return cmd_del_scene(rq);
    case E_GET_SCENE: return cmd_get_scene(rq);
    case E_READ_SCENE: return cmd_read_scene(rq);
    case E_WRITE_SCENE: return cmd_write_scene(rq);
    case E_SET_SCENE_NAME: return cmd_set_scene_name(rq);
    case E_CLEAR_GROUP_SCENE: return cmd_clear_group_scene(rq);
    default: return 0;
    }
}
