// Scene model of the single-bus program: the scene lists, the DALI scene number allocator with
// its virtual scenes, removal with promotion, the store sequences and their batch, the replies
// and the lookups of the registry and the sensors.
#include "scene/scene.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "common/log.h"
#include "dali/colour.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/mcu_frame.h"
#include "device/device_control.h"
#include "device/device_report.h"
#include "device/device_types.h"
#include "group/group.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "scene/sceneDb.h"
#include "sensor/sensor.h"

// Keeps each channel's scenes in scene_public along with a table of which scenes hold one of the
// sixteen DALI scene numbers and which wait as virtual ones. Adding a scene fills the member list
// and then asks for a number; removing one frees its number and hands it to the largest waiting
// scene, whose members are stored in the gear again. Recall uses the number where there is one and
// otherwise drives the members one by one. The recursive mutex lets locked functions call each
// other, but the start-up loaders and the show functions take no lock. Load scenes and numbers
// before building the virtual lists.
scene_public_t scene_public;

namespace {

// Checked after a member has been appended, so a batch can pass it by one sequence: 510 bytes plus
// the longest sequence of 32 gives 542 if the buffer holds that much.
constexpr uint16_t kPromotionFlush = 512;

// The pointer leads into the shared list, so it is good only while the scene lock is held and the
// entry stays in place. The same holds for the other find helpers here.
channelScene_t* find_channel(uint16_t channel) {
    for (auto& c : scene_public.channelScene)
        if (c.channel == channel) return &c;
    return nullptr;
}

localChannelScene_t* find_local(uint16_t channel) {
    for (auto& c : scene_public.localChannelScene)
        if (c.channel == channel) return &c;
    return nullptr;
}

// Accepts a null channel, so the result of find_channel can be passed straight in.
scene_t* find_scene(channelScene_t* c, int sceneId) {
    if (!c) return nullptr;
    for (auto& s : c->scene)
        if (s.scene_id == sceneId) return &s;
    return nullptr;
}

// Before the first entry whose count is not lower (newer first among equals).
void insert_sorted(std::list<DaliVirtualScene_t>& l, const DaliVirtualScene_t& e) {
    // Keeps the list in ascending order of deviceSum. Inserting 5 into 2, 5, 8 gives 2, new 5, old
    // 5, 8. The allocator relies on this: front is the smallest scene, the first to lose its
    // number, and back is the largest, the first to be promoted.
    auto it = l.begin();
    while (it != l.end() && it->deviceSum < e.deviceSum) ++it;
    l.insert(it, e);
}

bool take_out(std::list<DaliVirtualScene_t>& l, int sceneId, DaliVirtualScene_t* out = nullptr) {
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->scene_id == sceneId) {
            // The entry is copied before the erase destroys it; the caller needs the number it
            // held.
            if (out) *out = *it;
            l.erase(it);
            return true;
        }
    return false;
}

DaliVirtualScene_t entry(int sceneId, uint8_t deviceSum, uint8_t n) {
    DaliVirtualScene_t e;
    e.scene_id = sceneId;
    e.deviceSum = deviceSum;
    e.daliSceneId = n;
    return e;
}

// A scene is listed once: entering it again replaces its entry with the new count.
void enter_virtual(localChannelScene_t& lc, int sceneId, uint8_t deviceSum) {
    take_out(lc.virtualScene, sceneId);
    insert_sorted(lc.virtualScene, entry(sceneId, deviceSum, DALI_SCENE_VIRTUAL));
}

// Moves a scene from waiting to numbered and marks n as used. n must be 0 to 15 to fit the 16-bit
// flag: with flag 0x0003 and n 2 the result is 0x0007. An older numbered entry of the same scene
// is not looked for here, and neither the database nor the gear is touched.
void enter_dali(localChannelScene_t& lc, int sceneId, uint8_t deviceSum, uint8_t n) {
    take_out(lc.virtualScene, sceneId);
    insert_sorted(lc.daliScene, entry(sceneId, deviceSum, n));
    lc.daliSceneFlag = static_cast<uint16_t>(lc.daliSceneFlag | 1u << n);
}

const DaliVirtualScene_t* dali_entry(const localChannelScene_t* lc, int sceneId) {
    if (!lc) return nullptr;
    for (const auto& e : lc->daliScene)
        if (e.scene_id == sceneId) return &e;
    return nullptr;
}

// Searches the tables of all channels and returns the number from the first one that lists the
// scene, or -1. A virtual entry does not count.
int dali_of_anywhere(int sceneId) {
    for (const auto& lc : scene_public.localChannelScene)
        if (const auto* e = dali_entry(&lc, sceneId)) return e->daliSceneId;
    return -1;
}

void put(uint8_t* p, uint8_t a, uint8_t b) {
    p[0] = a;
    p[1] = b;
}

struct colour_t {
    uint8_t R = 0, G = 0, B = 0;
    uint16_t X = 0, Y = 0;
};

// Converts the stored HSV text to colour levels. X and Y stay 0 unless xy is set, since only the
// coordinate sequences use them.
colour_t colour_of(const scene_property& p, bool xy) {
    const colour_text_levels l = colour_of_hsv_text(p.hsv);
    colour_t c;
    c.R = l.r;
    c.G = l.g;
    c.B = l.b;
    if (xy) {
        c.X = l.X;
        c.Y = l.Y;
        printf("xH--xL--yH--yL--->%02X--%02X--%02X--%02X\n", c.X >> 8, c.X & 0xFF, c.Y >> 8, c.Y & 0xFF);
    }
    return c;
}

// Gives the freed number n to a waiting scene: table and database first, then the store sequences
// for its members. The caller must already have cleared n from the gear, the flag and the
// database.
void promote(localChannelScene_t& lc, const scene_t& s, uint8_t n) {
    enter_dali(lc, s.scene_id, s.deviceSum, n);
    insert_dali_scene_db(lc.channel, s.scene_id, n, s.deviceSum);
    scene_batch_t batch;
    for (const auto& m : s.scene_device) {
        LOG_DEBUG("address:%d", m.address);
        LOG_DEBUG("devType:%04X", m.devType);
        // Members on a channel above 4 get no store sequence, though they still count in the
        // scene's deviceSum.
        if (m.channel > 4) continue;
        // The same colour-temperature fallback as when the scene was added.
        scene_store_sequence(batch, m, n, 1000);
        if (batch.len >= kPromotionFlush) add_scene_data_package(batch, nullptr, 0, 3, 0, 0);
    }
    // Sends what is left below the flush threshold; without it a small scene would never reach the
    // gear. An empty batch sends nothing.
    add_scene_data_package(batch, nullptr, 0, 3, 0, 0);
}

// Builds one object per property whose bit is set in propType, so a mask of 0x3 gives dpid 20 and
// then 22. The caller owns the returned array. Null means that the array itself could not be
// created.
cJSON* property_json(const scene_device_t& m) {
    cJSON* arr = cJSON_CreateArray();
    if (!arr) return nullptr;
    // Takes ownership of value: it is either attached to the new object or deleted when that
    // object cannot be created.
    auto add = [&](int dpid, cJSON* value, const char* type) {
        cJSON* o = cJSON_CreateObject();
        if (!o) {
            cJSON_Delete(value);
            return;
        }
        cJSON_AddNumberToObject(o, "dpid", dpid);
        // Only dpid 24 writes dataType ahead of value, so the printed key order differs for it.
        if (dpid == 24) {
            cJSON_AddStringToObject(o, "dataType", type);
            cJSON_AddItemToObject(o, "value", value);
        } else {
            cJSON_AddItemToObject(o, "value", value);
            cJSON_AddStringToObject(o, "dataType", type);
        }
        cJSON_AddItemToArray(arr, o);
    };
    const scene_property& p = m.property;
    if (m.propType & 0x1) add(20, cJSON_CreateBool(p.status == 1), "bool");
    if (m.propType & 0x2) add(22, cJSON_CreateNumber(p.value), "uint16");
    if (m.propType & 0x8) add(23, cJSON_CreateNumber(p.cctValue), "uint16");
    if (m.propType & 0x20) add(21, cJSON_CreateNumber(p.white), "uint8");
    if (m.propType & 0x40) add(27, cJSON_CreateNumber(p.amber), "uint8");
    if (m.propType & 0x2000) add(24, cJSON_CreateString(p.hsv), "string");
    return arr;
}

char* print_malloc(cJSON* o) {
    // cJSON allocates with malloc here: callers free the text with free().
    return o ? cJSON_Print(o) : nullptr;
}

}  // namespace

// Lays a member's targets out in the control buffer, which must have room for 32 bytes. Two-byte
// values go high byte first: a value of 1000 (0x03E8) gives buf[1] = 0x03 and buf[2] = 0xE8.
void scene_member_buffer(const scene_device_t& m, uint8_t* buf) {
    std::memset(buf, 0, 32);
    const scene_property& p = m.property;
    // A switch-only member keeps its on/off target in status; its level field is 0.
    buf[0] = (m.propType & 0x1) ? (p.status ? 1 : 0) : (p.value ? 1 : 0);
    buf[1] = static_cast<uint8_t>(p.value >> 8);
    buf[2] = static_cast<uint8_t>(p.value);
    buf[3] = static_cast<uint8_t>(p.cctValue >> 8);
    buf[4] = static_cast<uint8_t>(p.cctValue);
    buf[5] = static_cast<uint8_t>(p.white);
    buf[6] = static_cast<uint8_t>(p.amber);
    // At most 12 characters are copied and strnlen stops at an earlier terminator. The cleared
    // buffer supplies the zero that ends the text.
    std::memcpy(buf + 13, p.hsv, strnlen(p.hsv, 12));
}

namespace {

// Carries over only type, channel and address; the other fields stay zero-initialised.
device_infor_class identity(const scene_device_t& m) {
    device_infor_class d{};
    d.mDevType = m.devType;
    d.channel = m.channel;
    d.mDevAddr = m.address;
    return d;
}

}  // namespace

void scene_init() {}

std::recursive_mutex& scene_model::mutex() { return scene_public.mutex; }
sqlite3* scene_model::db() { return sceneSql; }
// Takes full copies of the lists, so later changes to the live model do not reach the snapshot. It
// takes no lock itself; the caller needs to hold the one from mutex() for a consistent copy.
bool scene_model::save(saved_t& s) {
    s.channelSum = scene_public.channelSum;
    s.channels = scene_public.channelScene;
    s.tables = scene_public.localChannelScene;
    return true;
}
// Swapping avoids a second copy and leaves the abandoned lists in s, so a snapshot can be restored
// only once. Only memory goes back; frames already sent to the gear are not undone here.
void scene_model::restore(saved_t& s) {
    scene_public.channelSum = s.channelSum;
    scene_public.channelScene.swap(s.channels);
    scene_public.localChannelScene.swap(s.tables);
}
void scene_model::not_stored() { LOG_INFO("scene change not stored:%d", sceneSql ? sqlite3_errcode(sceneSql) : -1); }

// The mutex is recursive, so a thread holding it may still call the locking functions here. Each
// lock needs its own unlock on the same thread.
void entry_lock_scene() { scene_public.mutex.lock(); }
void entry_unlock_scene() { scene_public.mutex.unlock(); }

// Rounds a level in tenths of a percent to a whole step and reads the arc power from the curve.
// 254 gives (254 + 5) / 10 = 25 and so entry 24; 1000 gives entry 99. Levels 0 to 14 all end at
// entry 0, and the clamp keeps larger inputs at entry 100 or below.
uint8_t scene_arc_of_level(uint16_t value) {
    int p = value == 0 ? 1 : (value + 5) / 10;
    p = std::clamp(p, 1, 101);
    return dimmer_curve[p - 1];
}

uint8_t scene_arc_of_member(uint32_t propType, uint8_t status, uint16_t value) {
    // A member with a switch bit but no level bit skips the curve, because its level field says
    // nothing about the target: on is full level 254, off is 0.
    if ((propType & 0x1) && !(propType & 0x2)) return status ? 254 : 0;
    return scene_arc_of_level(value);
}

// With flag set, appends data to the batch and returns the new length; with flag 0, sends the
// batch as one frame and returns 0. The batch belongs to the caller, who must finish with a flag 0
// call or the last sequences stay unsent.
uint16_t add_scene_data_package(scene_batch_t& b, const uint8_t* data, uint16_t len, uint8_t type,
                                uint8_t frameCount, uint8_t flag) {
    LOG_DEBUG("[%s]-----flag:%d,len:%d,type:%d", "add_scene_data_package", flag, len, type);
    if (flag) {
        // Empty data, or data larger than the whole buffer, is refused and leaves the batch as it
        // was.
        if (!data || !len || len > sizeof b.data) return b.len;
        // Flushes before the copy, so a sequence is never split over two frames and the buffer
        // cannot overrun.
        if (b.len + len > sizeof b.data) add_scene_data_package(b, nullptr, 0, type, 0, 0);
        std::memcpy(b.data + b.len, data, len);
        b.len = static_cast<uint16_t>(b.len + len);
        b.count = static_cast<uint16_t>(b.count + frameCount);
        return b.len;
    }
    if (!b.len) return 0;
    uint8_t frame[sizeof b.data + 2 + MCU_FRAME_OVERHEAD];
    // The type goes into the low bits of the command word: type 3 gives 0x0803. b.count is the
    // number of DALI frames, not bytes, so a batch of 20 bytes counts 10.
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, static_cast<uint16_t>(0x0800 | type), b.count, b.data, b.len,
                                          frame, sizeof frame);
    LOG_DEBUG("cmdNumber:%d", b.count);
    if (n) dali_send_queued_as(frame, static_cast<uint16_t>(n), b.count, 2);
    b.len = 0;
    b.count = 0;
    return 0;
}

// Writes the DALI frames that make one gear store a member's level and colour as scene n, and
// appends them to the batch. property.dimmer must already hold the arc level, as it is not derived
// here. An unlisted devType returns false and leaves the batch unchanged; true means queued in the
// batch, not sent.
bool scene_store_sequence(scene_batch_t& batch, const scene_device_t& m, uint8_t n, uint16_t zeroMirek) {
    // A DALI short address sits in bits 1 to 6 and the lowest bit marks a command: address 5 gives
    // 0x0B. For scene number 3 the store command S is 0x43.
    const uint8_t A = static_cast<uint8_t>((m.address & 0x3F) * 2 + 1);
    const uint8_t S = static_cast<uint8_t>(0x40 + (n & 0x0F));
    const uint8_t L = m.property.dimmer;
    // Room for 16 two-byte frames, which the RGB case below fills exactly. A longer sequence needs
    // a larger array.
    uint8_t f[32];
    uint8_t k = 0;
    auto add = [&](uint8_t a, uint8_t b) {
        put(f + 2 * k, a, b);
        ++k;
    };
    switch (m.devType) {
        case 0x0100:
        case 0x0101:
            add(0xA3, L);
            add(A, S);
            // DALI gear carries out a store command only when it receives it twice in quick
            // succession, so the pair must stay adjacent. The same applies to the repeated A, S
            // lines below.
            add(A, S);
            break;
        case 0x0102: {
            // zeroMirek is handed on as the fallback for the colour temperature. The result is
            // split over two data registers: 250 (0x00FA) sends 0x00 to the high one and 0xFA to
            // the low one.
            const uint16_t M = dali_mirek_of_kelvin(m.property.cctValue, zeroMirek);
            add(0xA5, 0x00);
            add(0xA5, 0x00);
            add(0xC3, static_cast<uint8_t>(M >> 8));
            add(0xA3, static_cast<uint8_t>(M));
            add(0xC1, 0x08);
            add(A, 0xE7);
            // The level reuses the data register that held the low colour byte, so it may be
            // loaded only after the colour command has consumed that byte. The colour must already
            // be in place when the store command follows.
            add(0xA3, L);
            add(A, S);
            add(A, S);
            add(0xA1, 0x00);
            break;
        }
        // X and Y take turns in the same two registers, so the X command has to go out before Y is
        // loaded. Gear accepts these colour commands only right after the device type 8 frame,
        // hence its repeat before each.
        case 0x0104: {
            const colour_t c = colour_of(m.property, true);
            add(0xC3, static_cast<uint8_t>(c.X >> 8));
            add(0xA3, static_cast<uint8_t>(c.X));
            add(0xC1, 0x08);
            add(A, 0xE0);
            add(0xC3, static_cast<uint8_t>(c.Y >> 8));
            add(0xA3, static_cast<uint8_t>(c.Y));
            add(0xC1, 0x08);
            add(A, 0xE1);
            add(0xA3, L);
            add(A, S);
            add(A, S);
            break;
        }
        // The three registers carry red, green and blue first and then white, amber and a fixed 0,
        // each set followed by its own colour command. The level comes last because it overwrites
        // the first register.
        case 0x0103:
        case 0x0105:
        case 0x0106: {
            const colour_t c = colour_of(m.property, false);
            add(0xA5, 0x00);
            add(0xA5, 0x00);
            add(0xA3, c.R);
            add(0xC3, c.G);
            add(0xC5, c.B);
            add(0xC1, 0x08);
            add(A, 0xEB);
            add(0xA3, static_cast<uint8_t>(m.property.white));
            add(0xC3, static_cast<uint8_t>(m.property.amber));
            add(0xC5, 0x00);
            add(0xC1, 0x08);
            add(A, 0xEC);
            add(0xA3, L);
            add(A, S);
            add(A, S);
            add(0xA1, 0x00);
            break;
        }
        default:
            return false;
    }
    // k counts frames and each is two bytes, so the 10 frames of a colour-temperature member are
    // passed as 20 bytes.
    add_scene_data_package(batch, f, static_cast<uint16_t>(2 * k), 3, k, 1);
    return true;
}

// Stores a member's scene with a single RF command that carries the scene id itself, not a DALI
// number. Colour values go high byte first after id and level. Types without a case return false
// and nothing is sent.
bool scene_store_rf(const scene_device_t& m, int sceneId) {
    _rf_frame_t fr{m.channel, static_cast<uint8_t>(m.address), 0, 10};
    const uint8_t id = static_cast<uint8_t>(sceneId);
    const uint8_t L = m.property.dimmer;
    switch (m.devType) {
        case 0x0100:
        case 0x0101: {
            const uint8_t v[2] = {id, L};
            fr.cmd = 0x010E;
            controlRfCmd(fr, v, 2);
            return true;
        }
        case 0x0102: {
            const uint16_t M = dali_mirek_of_kelvin(m.property.cctValue, 1000);
            const uint8_t v[4] = {id, L, static_cast<uint8_t>(M >> 8), static_cast<uint8_t>(M)};
            fr.cmd = 0x0135;
            controlRfCmd(fr, v, 4);
            return true;
        }
        case 0x0104: {
            const colour_t c = colour_of(m.property, true);
            const uint8_t v[6] = {id, L, static_cast<uint8_t>(c.X >> 8), static_cast<uint8_t>(c.X),
                                  static_cast<uint8_t>(c.Y >> 8), static_cast<uint8_t>(c.Y)};
            fr.cmd = 0x0135;
            controlRfCmd(fr, v, 6);
            return true;
        }
        default:
            return false;
    }
}

// Adds a member to a scene, creating the channel and the scene when they are missing. A member is
// recognised by type, channel and address together; a known one gets new properties instead of a
// second entry. With type 0 only memory changes; any other value also writes the database. For an
// existing scene the stored name is left as it is.
int insert_scene_device(uint16_t channel, scene_t scene, scene_device_t member, scene_property property,
                        uint8_t type) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    member.property = property;
    channelScene_t* c = find_channel(channel);
    if (!c) {
        channelScene_t n;
        n.channel = channel;
        scene_public.channelScene.push_back(n);
        // The pointer is taken from the list after the push, because n is only a local copy.
        c = &scene_public.channelScene.back();
        ++scene_public.channelSum;
    }
    scene_t* s = find_scene(c, scene.scene_id);
    if (s) {
        s->devType = scene.devType;
        s->deviceSum = scene.deviceSum;
        if (s == &c->scene.back()) s->xyFlag = scene.xyFlag;
        scene_device_t* found = nullptr;
        for (auto& m : s->scene_device)
            if (m.devType == member.devType && m.channel == member.channel && m.address == member.address) found = &m;
        if (found) {
            found->propType = member.propType;
            found->property = property;
            if (type) {
                s->flag = UPDATE_FLAG_SCENE;
                update_scene_propertyDb(channel, *s, *found, property);
            }
        } else {
            s->scene_device.push_back(member);
            if (type) {
                s->flag = ADD_FLAG_SCENE;
                insert_data_sceneDb(channel, *s, member, property);
            }
        }
        return 0;
    }
    scene_t n;
    n.scene_id = scene.scene_id;
    safe_str_copy(n.sceneName, sizeof n.sceneName, scene.sceneName);
    n.deviceSum = scene.deviceSum;
    n.devType = scene.devType;
    n.xyFlag = scene.xyFlag;
    n.scene_device.push_back(member);
    c->scene.push_back(n);
    ++c->sceneNum;
    if (type) {
        c->scene.back().flag = ADD_FLAG_SCENE;
        insert_data_sceneDb(channel, c->scene.back(), member, property);
    }
    return 0;
}

namespace {

// Gear may still hold a free number from an earlier installation: they leave it first, or a
// recall would drive them too.
void clear_stale_number(uint8_t daliSceneId) { delete_gear_scene(daliSceneId, 0xFF, 1); }

}  // namespace

// Decides whether a scene gets a DALI number. In result, handleType 1 comes with a number from 0
// to 15; handleType 0 with 0xFF means the scene has none. result may be null. The member data is
// not stored in the gear here.
int insert_local_scene(uint16_t channel, int sceneId, uint8_t deviceSum, DaliVirtualScene_t* result) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    LOG_DEBUG("[%s]----deviceSum:%d", "add_local_channelScene", deviceSum);
    DaliVirtualScene_t r = entry(sceneId, deviceSum, 0xFF);
    r.handleType = 0;
    localChannelScene_t* lc = find_local(channel);
    if (!lc) {
        localChannelScene_t n;
        n.channel = channel;
        scene_public.localChannelScene.push_back(n);
        lc = &scene_public.localChannelScene.back();
        clear_stale_number(0);
        enter_dali(*lc, sceneId, deviceSum, 0);
        insert_dali_scene_db(channel, sceneId, 0, deviceSum);
        r.daliSceneId = 0;
        r.handleType = 1;
    } else if (const DaliVirtualScene_t* held = dali_entry(lc, sceneId)) {
        // A scene added again keeps its number: a second one would leak and a recall would
        // find the old one.
        r.daliSceneId = held->daliSceneId;
        r.handleType = 1;
    } else if (lc->daliSceneFlag != 0xFFFF) {
        // Finds the lowest free number: flag 0x0007 gives 3. The loop ends within 16 steps because
        // 0xFFFF was ruled out above.
        uint8_t n = 0;
        while ((lc->daliSceneFlag >> n) & 1u) ++n;
        clear_stale_number(n);
        enter_dali(*lc, sceneId, deviceSum, n);
        insert_dali_scene_db(channel, sceneId, n, deviceSum);
        r.daliSceneId = n;
        r.handleType = 1;
    } else if (!lc->daliScene.empty()) {
        // Copied, not referenced: pop_front destroys the entry while its scene id and count are
        // still needed for the virtual list.
        const DaliVirtualScene_t h = lc->daliScene.front();
        LOG_DEBUG("[%s] cur_daliScene deviceSum:%d", "add_local_channelScene", h.deviceSum);
        // With all numbers taken, a newcomer must have strictly more devices than the smallest
        // holder. Against a front count of 2, a scene of 5 takes the number over and the old one
        // becomes virtual; a scene of 2 becomes virtual itself.
        if (h.deviceSum < deviceSum) {
            const uint8_t n = h.daliSceneId;
            delete_dali_scene_db(channel, n);
            // The gear must drop the old scene before the number is reused, or its former members
            // would answer recalls of the new one.
            delete_gear_scene(n, 0xFF, 1);
            lc->daliScene.pop_front();
            enter_dali(*lc, sceneId, deviceSum, n);
            insert_dali_scene_db(channel, sceneId, n, deviceSum);
            enter_virtual(*lc, h.scene_id, h.deviceSum);
            r.daliSceneId = n;
            r.handleType = 1;
        } else {
            enter_virtual(*lc, sceneId, deviceSum);
        }
    }
    if (result) *result = r;
    return 0;
}

// Removes a scene from the number table, the scene list and the database. If it held a DALI
// number, the waiting scene with the most devices inherits it. The number table is handled even
// when the scene is absent from the channel's scene list.
int remove_scene_by_channel(uint16_t channel, int sceneId) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    channelScene_t* c = find_channel(channel);
    if (!c) return -1;
    int freed = -1;
    int candidate = -1;
    localChannelScene_t* lc = find_local(channel);
    if (lc) {
        DaliVirtualScene_t e;
        if (take_out(lc->daliScene, sceneId, &e)) {
            freed = e.daliSceneId;
            delete_dali_scene_db(channel, freed);
            delete_gear_scene(static_cast<uint8_t>(freed), 0xFF, 1);
            // Clears only the freed bit: giving up number 4 turns 0xFFFF into 0xFFEF. A promotion
            // sets it again.
            lc->daliSceneFlag = static_cast<uint16_t>(lc->daliSceneFlag & ~(1u << freed));
            LOG_DEBUG("delete daliSid:%d", freed);
            if (!lc->virtualScene.empty()) {
                // The back of the ascending list has the highest count. It cannot be the scene
                // being removed, since that one was found among the numbered entries.
                candidate = lc->virtualScene.back().scene_id;
                LOG_DEBUG("virtualSid:%d", candidate);
            }
        } else {
            take_out(lc->virtualScene, sceneId);
        }
    }
    for (auto it = c->scene.begin(); it != c->scene.end(); ++it)
        if (it->scene_id == sceneId) {
            // The erase invalidates the iterator, so the loop must be left through the break
            // below.
            c->scene.erase(it);
            LOG_DEBUG("delete scene id:%d", sceneId);
            scene_device_t all;
            all.devType = SCENE_DEVTYPE_ALL;
            delete_sceneDb(channel, sceneId, all);
            break;
        }
    LOG_DEBUG("virtualSid:%d,daliSid:%d", candidate, freed);
    // Promotion comes last, once the number is out of the table, the database and the gear. If the
    // candidate has no entry in the channel's scene list, the number simply stays free.
    if (lc && freed >= 0 && candidate >= 0)
        if (const scene_t* s = find_scene(c, candidate)) promote(*lc, *s, static_cast<uint8_t>(freed));
    return -1;
}

// Changes the name in memory only; an unknown channel or scene is silently ignored.
void update_scene_name(uint16_t channel, int sceneId, const char* name) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    if (scene_t* s = find_scene(find_channel(channel), sceneId)) safe_str_copy(s->sceneName, sizeof s->sceneName, name);
}

// Builds the reply with all channels and their scenes, or returns null when a node cannot be
// created. Each node is attached to its parent right after creation, so an early return releases
// the whole tree through o.
char* getSceneList(const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
        cJSON_AddStringToObject(o.get(), "cmd", "getSceneRes");
        if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        cJSON* arr = cJSON_AddArrayToObject(o.get(), "scene");
        if (!arr) return nullptr;
        for (const auto& c : scene_public.channelScene) {
            cJSON* ch = cJSON_CreateObject();
            if (!ch) return nullptr;
            cJSON_AddItemToArray(arr, ch);
            cJSON_AddNumberToObject(ch, "channel", c.channel);
            cJSON* data = cJSON_AddArrayToObject(ch, "data");
            if (!data) return nullptr;
            if (c.scene.empty()) printf("[%s]-->scene is null\n", "getSceneList");
            for (const auto& s : c.scene) {
                printf("%s--> scene id :%d,name:%s\n", "getSceneList", s.scene_id, s.sceneName);
                cJSON* x = cJSON_CreateObject();
                if (!x) return nullptr;
                cJSON_AddItemToArray(data, x);
                cJSON_AddStringToObject(x, "name", s.sceneName);
                cJSON_AddNumberToObject(x, "sceneId", s.scene_id);
                // The number is looked up over all channels, not just the one being listed. A
                // scene without one gets no daliSceneId key.
                const int dali = dali_of_anywhere(s.scene_id);
                if (dali >= 0) cJSON_AddNumberToObject(x, "daliSceneId", dali);
            }
        }
    }
    // The tree holds its own copies by now, so the text is printed without the lock.
    return print_malloc(o.get());
}

// Builds the reply with one scene's members. An unknown channel or scene still gives a reply, with
// an empty data object and no name.
char* getSceneDevice(uint16_t channel, int sceneId, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
        cJSON_AddStringToObject(o.get(), "cmd", "readSceneRes");
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddNumberToObject(o.get(), "channel", channel);
        cJSON_AddNumberToObject(o.get(), "sceneId", sceneId);
        cJSON* data = cJSON_AddObjectToObject(o.get(), "data");
        if (!data) return nullptr;
        channelScene_t* c = find_channel(channel);
        if (c && c->scene.empty()) printf("[%s]-->scene device is null\n", "getSceneDevice");
        if (const scene_t* s = find_scene(c, sceneId)) {
            cJSON* arr = cJSON_AddArrayToObject(data, "device");
            if (!arr) return nullptr;
            for (const auto& m : s->scene_device) {
                cJSON* x = cJSON_CreateObject();
                if (!x) return nullptr;
                cJSON_AddItemToArray(arr, x);
                char t[8];
                // Four hex digits with leading zeros, so 0x0102 is reported as the text 0102.
                snprintf(t, sizeof t, "%04X", m.devType);
                cJSON_AddStringToObject(x, "devType", t);
                cJSON_AddNumberToObject(x, "channel", m.channel);
                cJSON_AddNumberToObject(x, "address", m.address);
                if (cJSON* p = property_json(m)) cJSON_AddItemToObject(x, "property", p);
            }
            cJSON_AddStringToObject(o.get(), "name", s->sceneName);
        }
    }
    return print_malloc(o.get());
}

// Goes from a channel's DALI number back to the scene id. Virtual scenes are not searched, so -1
// means that no scene holds the number on this channel.
int findDaliScene(uint16_t channel, int daliSceneId) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    const localChannelScene_t* lc = find_local(channel);
    if (!lc) return -1;
    for (const auto& e : lc->daliScene)
        if (e.daliSceneId == daliSceneId) return e.scene_id;
    return -1;
}

int scene_dali_number(uint16_t channel, int sceneId) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    const DaliVirtualScene_t* e = dali_entry(find_local(channel), sceneId);
    return e ? e->daliSceneId : -1;
}

// Resolves the number to a scene and then looks for the device in it. A missing scene, an empty
// channel and an unlisted device all give 0. The two lookups lock separately, so the model may
// change between them unless the caller holds the lock.
int scene_lists_device(uint8_t daliScene, const device_infor_class& dev) {
    const int id = findDaliScene(dev.channel, daliScene);
    if (id < 0) return 0;
    scene_device_t m;
    m.devType = dev.mDevType;
    m.channel = dev.channel;
    m.address = dev.mDevAddr;
    return find_device_from_scene(dev.channel, id, m) == 1 ? 1 : 0;
}

void scene_remove_from_gear(uint8_t daliScene, uint8_t shortAddr) { delete_gear_scene(daliScene, shortAddr, 3); }

// Returns 1 when the scene lists the device, 0 when the scene or device is not found, and -1 when
// the channel is unknown or has no scenes. Callers must compare with 1, since -1 also counts as
// true. Only type, channel and address of d are used.
int find_device_from_scene(uint16_t channel, int sceneId, scene_device_t d) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    channelScene_t* c = find_channel(channel);
    if (!c || c->scene.empty()) {
        printf("[%s]-->scene is null\n", "find_device_from_scene");
        return -1;
    }
    const scene_t* s = find_scene(c, sceneId);
    if (!s) return 0;
    for (const auto& m : s->scene_device)
        if (m.devType == d.devType && m.channel == d.channel && m.address == d.address) return 1;
    return 0;
}

// Applies one binding, worked out once from the sensor and brightness, to every member of the
// scene. Any type other than 1, or a null sensor, does nothing.
void set_scene_device_beyond_automate(const sensor_t* sensor, uint16_t sceneId, uint16_t brightness, uint8_t type) {
    if (type != 1 || !sensor) return;
    const bind_automate_t bind = sensor_binding(*sensor, brightness);
    // The registry is entered after the scene lock is released, so the two never nest.
    std::vector<device_infor_class> members;
    {
        std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
        channelScene_t* c = find_channel(sensor->channel);
        if (!c || c->scene.empty()) {
            printf("[%s]-->scene is null\n", "set_scene_device_beyond_automate");
            return;
        }
        const scene_t* s = find_scene(c, sceneId);
        if (!s) return;
        // Identities are copied out because the member list may change as soon as the lock is
        // released.
        for (const auto& m : s->scene_device) members.push_back(identity(m));
    }
    for (const auto& d : members) set_device_beyond_automate(d, bind);
}

void delete_scene_all_channel(int scene) {
    uint16_t channels[RF_CHANNEL_MAX];
    const int n = get_board_channel_all(channels);
    // A board that reports no channel still gets one clearing call.
    if (n <= 0) {
        delete_gear_scene(static_cast<uint8_t>(scene), 0xFF, 1);
        return;
    }
    for (int i = 0; i < n; ++i) {
        LOG_DEBUG("rf channel:%d", channels[i]);
        delete_gear_scene(static_cast<uint8_t>(scene), 0xFF, 1);
    }
}

// Puts a stored number back into the channel's table without writing the database or sending to
// the gear. It takes no lock, so it belongs before other threads use the model or under the
// caller's lock.
void daliSceneInit(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum) {
    // A number above 15 has no bit in the 16-bit flag, so such a row is skipped.
    if (daliSid > 15) return;
    localChannelScene_t* lc = find_local(channel);
    if (!lc) {
        localChannelScene_t n;
        n.channel = channel;
        scene_public.localChannelScene.push_back(n);
        lc = &scene_public.localChannelScene.back();
        // A zero count on a channel seen for the first time creates the table but claims no
        // number.
        if (deviceSum == 0) return;
    }
    enter_dali(*lc, sceneId, deviceSum, daliSid);
    LOG_DEBUG("cur daliscene flag:%04X", lc->daliSceneFlag);
}

// Lists the scenes that hold no DALI number as candidates for promotion. Both the scenes and the
// numbers must be loaded first, otherwise numbered scenes would be listed as waiting. Repeating it
// does no harm, since an entry is replaced and not doubled.
void virtualSceneInit() {
    for (const auto& c : scene_public.channelScene) {
        LOG_DEBUG("channel:%d", c.channel);
        // A channel without scenes is skipped; the later channels' scenes still join their lists.
        if (c.scene.empty()) {
            printf("[%s]-->scene is null\n", "virtualSceneInit");
            continue;
        }
        localChannelScene_t* lc = find_local(c.channel);
        for (const auto& s : c.scene) {
            const bool dali = dali_entry(lc, s.scene_id) != nullptr;
            LOG_DEBUG("[%s] initFlag:%d,scene type:%04X,id:%d,deviceSum:%d", "virtualSceneInit", dali ? 1 : 0,
                      s.devType, s.scene_id, s.deviceSum);
            // A channel without a number table has no list to join, and scenes of the ALL and
            // GROUP types never wait for a number here.
            if (dali || !lc || s.devType == SCENE_DEVTYPE_ALL || s.devType == SCENE_DEVTYPE_GROUP) continue;
            enter_virtual(*lc, s.scene_id, s.deviceSum);
        }
    }
}

// Returns 0 for an unknown scene too, so 0 does not prove that the scene exists.
int getDaliSceneDeviceSum(uint16_t channel, int sceneId) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    const scene_t* s = find_scene(find_channel(channel), sceneId);
    return s ? s->deviceSum : 0;
}

void show_scene_device_list() {
    for (const auto& c : scene_public.channelScene) {
        if (c.scene.empty()) printf("[%s]-->scene is null\n", "show_scene_device_list");
        for (const auto& s : c.scene)
            printf("%s--> scene id:%d,deviceSum:%d\n", "show_scene_device_list", s.scene_id, s.deviceSum);
    }
}

void show_dali_scene_list() {
    for (const auto& lc : scene_public.localChannelScene) {
        LOG_DEBUG("channel:%d", lc.channel);
        if (lc.daliScene.empty()) printf("[%s]-->daliScene is null\n", "show_dali_scene_list");
        for (const auto& e : lc.daliScene)
            printf("%s--> daliSceneid:%d, scene id :%d,devcieSum:%d\n", "show_dali_scene_list", e.daliSceneId,
                   e.scene_id, e.deviceSum);
        printf("%s--> daliSceneFlag:%04X\n", "show_dali_scene_list", lc.daliSceneFlag);
    }
}

void show_virtual_scene_list() {
    for (const auto& lc : scene_public.localChannelScene) {
        if (lc.virtualScene.empty()) printf("[%s]-->virtualScene is null\n", "show_virtual_scene_list");
        for (const auto& e : lc.virtualScene)
            printf("%s--> virtual scene id:%d,deviceSum:%d\n", "show_virtual_scene_list", e.scene_id, e.deviceSum);
    }
}

// Recalls a scene, by one DALI recall if it holds a number, otherwise member by member. Returns -1
// when there are no channels or the channel has no scenes, and 0 otherwise, including for an
// unknown channel or scene. The lock is held through all the device calls.
int scene_device_control(uint16_t channel, int sceneId, uint8_t inType) {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    if (scene_public.channelScene.empty()) return -1;
    channelScene_t* c = find_channel(channel);
    if (!c) {
        LOG_DEBUG("end....");
        return 0;
    }
    bool dali = false;
    if (const DaliVirtualScene_t* e = dali_entry(find_local(channel), sceneId)) {
        LOG_DEBUG("cur daliSceneId:%d", e->daliSceneId);
        scene_device_t all;
        all.devType = SCENE_DEVTYPE_ALL;
        all.channel = channel;
        all.address = 0xFF;
        // One recall addresses the gear together, so the member loop below only updates states and
        // sends no second set of commands.
        contrl_gear_scene(e->daliSceneId, all);
        dali = true;
    }
    if (c->scene.empty()) return -1;
    const scene_t* s = find_scene(c, sceneId);
    if (!s) {
        LOG_DEBUG("end....");
        return 0;
    }
    uint8_t buf[32] = {};
    device_infor_class last{};
    for (const auto& m : s->scene_device) {
        LOG_DEBUG("propType:%04X", m.propType);
        scene_member_buffer(m, buf);
        const device_infor_class id = identity(m);
        if (dali) {
            // Property bits to report for each kind of gear. A type 0x0105 member with propType
            // 0x2003 is reported three times, with 0x1, 0x2 and 0x2000. Types that match no table,
            // groups among them, are not reported.
            static const uint32_t dimmer[] = {0x1, 0x2};
            static const uint32_t cct[] = {0x1, 0x2, 0x8};
            static const uint32_t colour[] = {0x1, 0x2, 0x20, 0x40, 0x2000};
            const uint32_t* bits = nullptr;
            size_t nbits = 0;
            if (m.devType == 0x0100 || m.devType == 0x0101) bits = dimmer, nbits = 2;
            else if (m.devType == 0x0102) bits = cct, nbits = 3;
            else if (m.devType >= 0x0104 && m.devType <= 0x0106) bits = colour, nbits = 5;
            // One state update per stored property, each with that property alone.
            for (size_t i = 0; i < nbits; ++i)
                if (m.propType & bits[i]) device_frame_deal(id, buf, bits[i], CONTRL_CMD_GROUP, inType);
            continue;
        }
        LOG_DEBUG("devType:%04X,addr:%d", m.devType, m.address);
        if (is_gear_type(m.devType) && m.devType != 0x0103) {
            device_frame_deal(id, buf, m.propType, CONTRL_CMD_PACKAGE, inType);
            // Remembers the last member actually driven, because the closing call after the loop
            // needs a device identity.
            last = id;
        } else if (m.devType == SCENE_DEVTYPE_GROUP) {
            group_control_by_scene(sceneId, m, inType);
            last = id;
        }
    }
    // Closes the package that the member calls opened. With a DALI recall there was no package and
    // so nothing to close. If no member was driven, last is still all zero.
    if (!dali) device_frame_deal(last, buf, 0, CONTRL_CMD_PACKAGE_END, inType);
    LOG_DEBUG("end....");
    return 0;
}

// Empties the in-memory model only; the database and the gear keep what they hold.
void scene_reset_for_test() {
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    scene_public.channelScene.clear();
    scene_public.localChannelScene.clear();
    scene_public.channelSum = 0;
}
