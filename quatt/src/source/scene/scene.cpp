// Scene model: the DALI scene allocator with its virtual scenes, members and their stored
// values, recall, deletion with hand-over, the scene frames, look-ups, replies and the member
// edits of the BACnet interface.
#include "scene/scene.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/rf.h"
#include "device/device.h"
#include "device/device_control.h"
#include "group/group.h"
#include "scene/sceneDb.h"
#include "sensor/sensor.h"
#include "platform/owners.h"

// Keeps the scenes of each channel in memory, in step with the scene database and with the scene
// numbers stored in the gear. A channel node holds three lists: scene records with their members,
// entries that own one of the 16 DALI scene numbers, and virtual entries without a number, whose
// members are driven one by one on recall. An edit first settles the entry, then the record, then
// the database rows and the gear. The recursive mutex guards the lists, so locked functions may
// call each other. Larger edits run inside a scene_change, which uses the copy and restore
// functions of scene_model.
scene_public_t scene_public;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
// Channels up to this one are addressed with DALI frames; higher ones get radio frames through
// controlRfCmd.
constexpr uint16_t kLastBusChannel = 4;

// The caller must hold the scene mutex, and the returned pointer is good only while it does: a
// delete or a restore frees the node.
ChannelScene_t* find_channel(uint16_t channel) {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next)
        if (c->channel == channel) return c;
    return nullptr;
}

// New channels go to the tail, so the list keeps the order of first use. On failed allocation the
// list and channelSum stay as they were and the caller gets null.
ChannelScene_t* append_channel(uint16_t channel) {
    auto* c = new (std::nothrow) ChannelScene_t{};
    if (!c) {
        LOG_INFO("[%s]--malloc error!", "add_local_channelScene");
        return nullptr;
    }
    c->channel = channel;
    ChannelScene_t** p = &scene_public.ChannelScene;
    while (*p) p = &(*p)->next;
    *p = c;
    ++scene_public.channelSum;
    return c;
}

// A null channel is accepted and gives null, so the result of find_channel can be passed in
// unchecked.
scene_t* find_record(const ChannelScene_t* c, int sceneId) {
    for (scene_t* s = c ? c->scene : nullptr; s; s = s->next)
        if (s->scene_id == sceneId) return s;
    return nullptr;
}

DaliVirtualScene_t* find_entry(DaliVirtualScene_t* head, int sceneId) {
    for (DaliVirtualScene_t* e = head; e; e = e->next)
        if (e->scene_id == sceneId) return e;
    return nullptr;
}

// The entry comes back unlinked with a null next; the insert functions choose its place.
DaliVirtualScene_t* new_entry(int sceneId, uint8_t deviceSum, uint8_t n) {
    auto* e = new (std::nothrow) DaliVirtualScene_t{};
    if (!e) {
        LOG_INFO("[%s]--malloc error!", "createLocalSceneNode");
        return nullptr;
    }
    e->scene_id = sceneId;
    e->deviceSum = deviceSum;
    e->daliSceneId = n;
    return e;
}

// DALI entries: before the first entry of equal or greater count (newest first among equals).
void insert_dali(ChannelScene_t* c, int sceneId, uint8_t deviceSum, uint8_t n) {
    DaliVirtualScene_t* e = new_entry(sceneId, deviceSum, n);
    if (!e) return;
    // The list stays in ascending order of count, so its head is the scene that insert_local_scene
    // displaces first. With counts 2, 5, 9 a new 5 stops at the old 5 and goes before it: 2, new
    // 5, old 5, 9.
    DaliVirtualScene_t** p = &c->daliScene;
    while (*p && (*p)->deviceSum < deviceSum) p = &(*p)->next;
    e->next = *p;
    *p = e;
}

// Virtual entries: at the head only when the list is empty or the head holds more; else before
// the first later entry of equal or greater count.
void insert_virtual(ChannelScene_t* c, int sceneId, uint8_t deviceSum) {
    DaliVirtualScene_t* e = new_entry(sceneId, deviceSum, DALI_SCENE_VIRTUAL);
    if (!e) return;
    // An equal count does not take the head. With counts 3, 7 a new 3 goes second, giving old 3,
    // new 3, 7, while a new 2 becomes the head.
    if (!c->virtualScene || c->virtualScene->deviceSum > deviceSum) {
        e->next = c->virtualScene;
        c->virtualScene = e;
        return;
    }
    DaliVirtualScene_t** p = &c->virtualScene->next;
    while (*p && (*p)->deviceSum < deviceSum) p = &(*p)->next;
    e->next = *p;
    *p = e;
}

// The walk uses a pointer to the link, so the head and later entries are unlinked in the same way.
// The entry is freed here: callers must copy its number and count beforehand.
bool remove_entry(DaliVirtualScene_t** head, int sceneId) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_daliVirtual_scene");
        return false;
    }
    for (DaliVirtualScene_t** p = head; *p; p = &(*p)->next) {
        if ((*p)->scene_id != sceneId) continue;
        DaliVirtualScene_t* e = *p;
        *p = e->next;
        delete e;
        return true;
    }
    LOG_INFO("no scene deleted!\n");
    return false;
}

void free_members(scene_device_t* m) {
    free_list(m);
}

void free_entries(DaliVirtualScene_t* e) {
    free_list(e);
}

void free_model(ChannelScene_t* channels) {
    for (ChannelScene_t* c = channels; c;) {
        for (scene_t* s = c->scene; s;) {
            // The next pointer is read before the record is deleted, and the members go first
            // because only the record leads to them.
            scene_t* n = s->next;
            free_members(s->scene_device);
            delete s;
            s = n;
        }
        free_entries(c->daliScene);
        free_entries(c->virtualScene);
        ChannelScene_t* n = c->next;
        delete c;
        c = n;
    }
}

// Makes a deep copy, so that an edit of the live lists cannot reach the saved state. The caller
// must keep the source unchanged meanwhile, which means holding the scene mutex.
bool copy_model(const ChannelScene_t* channels, ChannelScene_t** out) {
    auto none = [](auto*) { return true; };
    const bool ok = copy_nodes(channels, out, [&](ChannelScene_t* c) {
        // The copied node still points at the live sublists. They are remembered here and the
        // node's own pointers are cleared before copying, so that after a failure free_model frees
        // copied nodes and not the live ones.
        const scene_t* scenes = c->scene;
        const DaliVirtualScene_t* d = c->daliScene;
        const DaliVirtualScene_t* v = c->virtualScene;
        c->scene = nullptr;
        c->daliScene = c->virtualScene = nullptr;
        return copy_nodes(d, &c->daliScene, none) && copy_nodes(v, &c->virtualScene, none) &&
               copy_nodes(scenes, &c->scene, [&](scene_t* s) {
                   const scene_device_t* m = s->scene_device;
                   s->scene_device = nullptr;
                   return copy_nodes(m, &s->scene_device, none);
               });
    });
    if (!ok) {
        // A partly built copy is released, so the caller receives either a whole model or null.
        free_model(*out);
        *out = nullptr;
    }
    return ok;
}

// The target must hold 64 bytes: up to 63 characters and the terminator. Longer names are cut and
// a null name gives an empty one.
void copy_name(char* dst, const char* name) {
    dst[0] = 0;
    if (name) snprintf(dst, 64, "%.63s", name);
}

std::string serial() {
    // The serial field may fill its array without a terminator, so the length is limited to the
    // array size.
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// The vector holds whole frames of two bytes, address then opcode or data, and the size passed on
// is in bytes. For example {0xFF, 0x13} is one frame: GO TO SCENE 3 for the whole bus.
int send_pairs(uint16_t channel, const std::vector<uint8_t>& pairs, uint8_t cmdFlag) {
    return dali_pairs_send(MCU_CMD_FORWARD_16, channel, pairs.data(), static_cast<uint16_t>(pairs.size()), cmdFlag);
}

// Converts kelvin to mirek: 4000 K gives 250. Zero would divide by zero and yields 1000 instead.
// The floor of 16 K keeps the quotient within 16 bits: 1000000 / 16 is 62500, while 15 K would
// give 66666.
uint16_t mirek_of(uint16_t kelvin) { return kelvin == 0 ? 1000 : static_cast<uint16_t>(1000000u / std::max<uint16_t>(kelvin, 16)); }

// The control block and mask a member is recalled with.
uint32_t member_block(const scene_device_t& m, uint8_t* block) {
    // The buffer must have 32 bytes. Clearing it first matters because callers reuse one buffer
    // for successive members, and a shorter colour text would otherwise leave characters of the
    // previous one behind.
    memset(block, 0, 32);
    const scene_property& p = m.property;
    // A member counts as on when it has either a brightness or the on status. Values of two bytes
    // follow high byte first: 1000 is 0x03E8, so block[1] is 0x03 and block[2] is 0xE8.
    block[0] = (p.value || p.status) ? 1 : 0;
    block[1] = static_cast<uint8_t>(p.value >> 8);
    block[2] = static_cast<uint8_t>(p.value);
    block[3] = static_cast<uint8_t>(p.cctValue >> 8);
    block[4] = static_cast<uint8_t>(p.cctValue);
    block[5] = static_cast<uint8_t>(p.white);
    block[6] = static_cast<uint8_t>(p.amber);
    // At most 12 characters of colour text go to bytes 13 to 24 without a terminator; the cleared
    // buffer supplies the zeros after them.
    memcpy(block + 13, p.hsv, strnlen(p.hsv, 12));
    uint32_t mask = m.propType;
    // When colour is recalled, white (0x20) and amber (0x40) are sent with it for the types that
    // have them. Otherwise an old white or amber level would stay mixed into the new colour.
    if (mask & (1u << BIT_DPID_RGB)) {
        if (m.devType == DEV_TYPE_LOCAL_GROUP || m.devType == DEV_TYPE_RGBWA) mask |= 0x60;
        if (m.devType == DEV_TYPE_RGBW) mask |= 0x20;
        LOG_DEBUG("propType:%04X", mask);
    }
    return mask;
}

device_infor_class identity(const scene_device_t& m) {
    device_infor_class d{};
    d.dt = 1;
    d.mDevType = m.devType;
    d.mDevAddr = m.address;
    d.channel = m.channel;
    d.mCode = device_mcode_by_type(m.devType);
    return d;
}

}  // namespace

// For callers that need several calls to see one unchanged model. The mutex is recursive, so each
// lock needs its own unlock from the same thread.
void entry_lock_scene() { scene_public.mutex.lock(); }
void entry_unlock_scene() { scene_public.mutex.unlock(); }

// Drops the list pointer without freeing anything, so it belongs before the first load. A filled
// model is released with scene_model_clear.
void scene_init() {
    Lock lock(scene_public.mutex);
    scene_public.channelSum = 0;
    scene_public.ChannelScene = nullptr;
}

void scene_model_clear() {
    Lock lock(scene_public.mutex);
    free_model(scene_public.ChannelScene);
    scene_public.ChannelScene = nullptr;
    scene_public.channelSum = 0;
}

// ---- stored changes ----

std::recursive_mutex& scene_model::mutex() { return scene_public.mutex; }
sqlite3* scene_model::db() { return sceneSql; }
// Takes no lock itself: the caller must hold the mutex handed out by mutex(). If memory runs out
// it returns false and leaves s.channels null.
bool scene_model::save(saved_t& s) {
    s.channelSum = scene_public.channelSum;
    return copy_model(scene_public.ChannelScene, &s.channels);
}
// Ownership of the saved lists moves to the model, and s.channels is cleared so that a later drop
// does not free them. Pointers into the replaced lists are invalid afterwards.
void scene_model::restore(saved_t& s) {
    free_model(scene_public.ChannelScene);
    scene_public.ChannelScene = s.channels;
    scene_public.channelSum = s.channelSum;
    s.channels = nullptr;
}
// Releases a saved copy that is no longer needed. After a restore the pointer is null and there is
// nothing to free.
void scene_model::drop(saved_t& s) {
    free_model(s.channels);
    s.channels = nullptr;
}
void scene_model::not_stored() { LOG_INFO("scene change not stored:%d", sceneSql ? sqlite3_errcode(sceneSql) : -1); }

uint8_t scene_load_level(uint16_t value) {
    // The value is in tenths of a percent. 505 becomes 50 and reads dimmer_curve[50]; 9 becomes 0
    // and gives level 0; anything above 1000 is held at index 100, the last one used.
    const int p = std::min(value / 10, 100);
    return p >= 1 ? dimmer_curve[p] : 0;
}

// ---- frames ----

void contrl_gear_scene(uint8_t n, scene_device_t m) {
    // Scene numbers run from 0 to 15. A larger one would push the opcode 0x10 + n out of the GO TO
    // SCENE range into other commands.
    if (n > 15) return;
    uint8_t a;
    if (m.devType == 0xFFFF) {
        // The type 0xFFFF stands for the whole channel and becomes the broadcast address.
        a = 0xFF;
    } else if (m.devType == DEV_TYPE_LOCAL_GROUP) {
        if (m.address > 15) return;
        // The set lowest bit marks a command rather than a direct level. Group 3 gives 0x87, and
        // short address 5 in the branch below gives 0x0B.
        a = static_cast<uint8_t>(0x81 + 2 * m.address);
    } else {
        if (m.address > 63) return;
        a = static_cast<uint8_t>(2 * m.address + 1);
    }
    const bool one = m.devType != 0xFFFF && m.devType != DEV_TYPE_LOCAL_GROUP;
    // A frame for one device goes through the queue, while group and broadcast recalls are sent
    // directly.
    send_pairs(m.channel, {a, static_cast<uint8_t>(0x10 + n)}, one ? DALI_SEND_QUEUED : DALI_SEND_DIRECT);
}

// Makes gear forget scene number n. The type picks the receiver: 1 the whole channel, 2 a group
// from 0 to 15, 3 a short address from 0 to 63. Other types and addresses out of range send
// nothing.
void delete_gear_scene(uint8_t n, uint8_t channel, uint8_t address, uint8_t type) {
    LOG_DEBUG("[%s] dali sceneId:%d", "delete_gear_scene", n);
    if (n > 15) return;
    uint8_t a;
    if (type == 1)
        a = 0xFF;
    else if (type == 2 && address <= 15)
        a = static_cast<uint8_t>(0x81 + 2 * address);
    else if (type == 3 && address <= 63)
        a = static_cast<uint8_t>(2 * address + 1);
    else
        return;
    const uint8_t op = static_cast<uint8_t>(0x50 + n);
    // The frame is listed twice because gear acts on REMOVE FROM SCENE only when it hears the
    // command twice in quick succession. Number 3 gives opcode 0x53.
    send_pairs(channel, {a, op, a, op}, DALI_SEND_QUEUED);
}

// Stores the member's level and colour in its gear under scene number n. Returns 1 when sent, 0
// when there is nothing to send for these arguments and -1 when sending failed.
int scene_program_member(uint16_t channel, const scene_device_t& m, uint8_t n, int sceneId) {
    if (n > 15 || m.address > 63) return 0;
    LOG_DEBUG("address:%d", m.address);
    LOG_DEBUG("devType:%04X", m.devType);
    const scene_property& p = m.property;
    // A is the short address with the command bit set, L the level to store and S the STORE DTR AS
    // SCENE opcode: address 5 and number 3 give 0x0B and 0x43.
    const uint8_t A = static_cast<uint8_t>(2 * m.address + 1), L = p.dimmer, S = static_cast<uint8_t>(0x40 + n);
    const uint16_t mk = mirek_of(p.cctValue);
    uint8_t r = 0, g = 0, b = 0;
    uint16_t X = 0, Y = 0;
    const bool colour = m.devType == DEV_TYPE_RGB || m.devType == DEV_TYPE_RGBW || m.devType == DEV_TYPE_RGBWA ||
                        m.devType == DEV_TYPE_XY;
    // Only the colour types have their text converted; for the others the colour values stay zero
    // and are not used.
    if (colour) group_colour_of_text(p.hsv, &r, &g, &b, &X, &Y);
    if (m.devType == DEV_TYPE_XY)
        printf("xH--xL--yH--yL--->%02X--%02X--%02X--%02X\n", X >> 8, X & 0xFF, Y >> 8, Y & 0xFF);
    // Radio channels get one frame instead of a DALI sequence, and it carries the scene id rather
    // than the DALI number n.
    if (channel > kLastBusChannel) {
        _rf_frame_t rf{channel, static_cast<uint8_t>(m.address), 0x0135, 10};
        const uint8_t sc = static_cast<uint8_t>(sceneId);
        if (m.devType == DEV_TYPE_CCT) {
            // Scene, level, then the mirek value with the high byte first: 4000 K is 250, sent as
            // 0x00 0xFA.
            uint8_t v[4] = {sc, L, static_cast<uint8_t>(mk >> 8), static_cast<uint8_t>(mk)};
            return controlRfCmd(rf, v, 4) >= 0 ? 1 : -1;
        }
        if (m.devType == DEV_TYPE_XY) {
            uint8_t v[6] = {sc, L, static_cast<uint8_t>(X >> 8), static_cast<uint8_t>(X), static_cast<uint8_t>(Y >> 8),
                            static_cast<uint8_t>(Y)};
            return controlRfCmd(rf, v, 6) >= 0 ? 1 : -1;
        }
        if (colour) {
            // The radio frame carries at most six value bytes: scene, level and zeros.
            rf.cmd = static_cast<uint16_t>(0x40 + sceneId);
            uint8_t v[6] = {sc, L, 0, 0, 0, 0};
            return controlRfCmd(rf, v, 6) >= 0 ? 1 : -1;
        }
        // Switches and dimmers end here on a radio channel: no frame is sent and the result is 0.
        return 0;
    }
    std::vector<uint8_t> f;
    switch (m.devType) {
    case DEV_TYPE_SWITCH:
    case DEV_TYPE_DIMMER:
        // DTR0 takes the level, then the store command follows twice, as gear requires for
        // configuration commands. Level 200 for address 5 and number 3 gives A3 C8, 0B 43, 0B 43.
        f = {0xA3, L, A, S, A, S};
        break;
    case DEV_TYPE_CCT:
        // DTR1 and DTR0 carry the mirek value, C1 08 enables the colour commands for the next
        // frame, and E7 sets the temporary colour temperature. The level must come after that,
        // because it reuses DTR0; the store then takes the level and the temporary colour
        // together.
        f = {0xC3, static_cast<uint8_t>(mk >> 8), 0xA3, static_cast<uint8_t>(mk), 0xC1, 0x08, A, 0xE7, 0xA3, L, A, S, A, S};
        break;
    case DEV_TYPE_XY:
        // The x and y coordinates are set separately through the same two registers. C1 08 is
        // repeated before E1 because the enabling lasts for one command only. The level goes into
        // DTR0 last, just before the store.
        f = {0xC3, static_cast<uint8_t>(X >> 8), 0xA3, static_cast<uint8_t>(X), 0xC1, 0x08, A, 0xE0,
             0xC3, static_cast<uint8_t>(Y >> 8), 0xA3, static_cast<uint8_t>(Y), 0xC1, 0x08, A, 0xE1,
             0xA3, L, A, S, A, S};
        break;
    case DEV_TYPE_RGB:
    case DEV_TYPE_RGBW:
    case DEV_TYPE_RGBWA:
        // DTR0, DTR1 and DTR2 first carry red, green and blue for EB, then white, amber and zero
        // for EC. Each command needs its own C1 08, and the registers may be reloaded only after
        // the command that reads them.
        f = {0xA3, r, 0xC3, g, 0xC5, b, 0xC1, 0x08, A, 0xEB, 0xA3, static_cast<uint8_t>(p.white), 0xC3,
             static_cast<uint8_t>(p.amber), 0xC5, 0x00, 0xC1, 0x08, A, 0xEC, 0xA3, L, A, S, A, S};
        break;
    default:
        return 0;
    }
    return send_pairs(channel, f, DALI_SEND_SCENE_DATA) == 1 ? 1 : -1;
}

// ---- model ----

int insert_scene_device(uint16_t channel, scene_t scene, scene_device_t member, scene_property property, uint8_t type) {
    // The model is changed under the lock, and the row is written after the block from a copy of
    // the record. The flag added chooses between inserting a row and updating one; a type of 0
    // changes the model only.
    bool added = false, changed = false;
    scene_t rec{};
    {
        Lock lock(scene_public.mutex);
        ChannelScene_t* c = find_channel(channel);
        if (!c) c = append_channel(channel);
        if (!c) return 0;
        LOG_DEBUG("devType:%04X,addr:%d", member.devType, member.address);
        member.property = property;
        // The colour text is later read as a string, so a terminator is forced into its last byte.
        member.property.hsv[sizeof member.property.hsv - 1] = 0;
        // The caller's next pointer must not reach the model: the member is linked at the tail,
        // where next has to be null.
        member.next = nullptr;
        scene_t* s = find_record(c, scene.scene_id);
        if (!s) {
            // Member and record are both allocated before anything is linked. If either fails, the
            // model keeps no scene without its member.
            auto* m = new (std::nothrow) scene_device_t(member);
            s = m ? new (std::nothrow) scene_t{} : nullptr;
            if (!s) {
                delete m;
                fprintf(stderr, "scene_t pNew ! \n");
                return 0;
            }
            s->scene_id = scene.scene_id;
            copy_name(s->sceneName, scene.sceneName);
            s->deviceSum = scene.deviceSum;
            s->xyFlag = scene.xyFlag;
            s->devType = scene.devType;
            s->scene_device = m;
            scene_t** p = &c->scene;
            while (*p) p = &(*p)->next;
            *p = s;
            ++c->sceneSum;
            LOG_DEBUG("new sceneSum:%d", c->sceneSum);
            added = true;
        } else {
            // A known scene takes the caller's count and type, but keeps its name and its xyFlag.
            s->deviceSum = scene.deviceSum;
            s->devType = scene.devType;
            scene_device_t** p = &s->scene_device;
            for (; *p; p = &(*p)->next) {
                scene_device_t* m = *p;
                // Type, channel and address together identify a member. A repeated insert replaces
                // its values in place, so a member is not listed twice.
                if (m->devType == member.devType && m->channel == member.channel && m->address == member.address) {
                    m->propType = member.propType;
                    m->property = member.property;
                    changed = true;
                    break;
                }
            }
            if (!changed) {
                // The loop ended without a match, so p is the link at the tail and the new member
                // is appended there.
                auto* m = new (std::nothrow) scene_device_t(member);
                if (!m) {
                    LOG_INFO("[%s]--malloc error!", "s_device_add");
                    return 0;
                }
                *p = m;
                added = true;
            }
        }
        // The record is marked 1 for a new member and 2 for changed values, unless type is 0.
        if (type != 0) s->flag = added ? 1 : 2;
        rec = *s;
    }
    if (type != 0) {
        if (added)
            insert_data_sceneDb(channel, rec, member, member.property);
        else
            update_scene_propertyDb(channel, rec, member, member.property);
    }
    return 0;
}

// Decides whether the scene gets a DALI number on this channel or becomes virtual. With a number,
// result receives handleType 1, the number and the scene id. A virtual outcome leaves those fields
// alone, so the caller must preset them.
int insert_local_scene(uint16_t channel, int sceneId, uint8_t deviceSum, DaliVirtualScene_t* result) {
    if (!result) return 0;
    Lock lock(scene_public.mutex);
    LOG_DEBUG("[%s]----deviceSum:%d", "add_local_channelScene", deviceSum);
    ChannelScene_t* c = find_channel(channel);
    if (!c) c = append_channel(channel);
    if (!c) return 0;
    result->flag = 0;
    // A scene keeps the DALI scene it holds: members stored under another number would not follow a recall.
    if (DaliVirtualScene_t* held = find_entry(c->daliScene, sceneId)) {
        // The number is copied first because remove_entry frees the entry. Removing and inserting
        // again moves the scene to the place that fits its new count.
        const uint8_t n = held->daliSceneId;
        remove_entry(&c->daliScene, sceneId);
        insert_dali(c, sceneId, deviceSum, n);
        result->handleType = 1;
        result->daliSceneId = n;
        result->scene_id = sceneId;
        // Tells the caller that the scene already had this number, as opposed to having just
        // received it.
        result->flag = 1;
        insert_dali_scene_db(channel, sceneId, n, deviceSum);
        return 0;
    }
    // One bit stands for each of the 16 numbers, and 0xFFFF means none is free. The loop finds the
    // lowest clear bit: 0x000B has bits 0, 1 and 3 set, so n becomes 2.
    if (c->daliSceneFlag != 0xFFFF) {
        uint8_t n = 0;
        while ((c->daliSceneFlag >> n) & 1u) ++n;
        // Gear may still hold the free number from an earlier installation: they leave it first,
        // or a recall would drive them too.
        if (channel <= kLastBusChannel) delete_gear_scene(n, static_cast<uint8_t>(channel), 0xFF, 1);
        insert_dali(c, sceneId, deviceSum, n);
        c->daliSceneFlag = static_cast<uint16_t>(c->daliSceneFlag | (1u << n));
        // A scene sits in one of the two lists, not in both, so its virtual entry goes once it has
        // a number.
        if (find_entry(c->virtualScene, sceneId)) remove_entry(&c->virtualScene, sceneId);
        result->handleType = 1;
        result->daliSceneId = n;
        result->scene_id = sceneId;
        insert_dali_scene_db(channel, sceneId, n, deviceSum);
        return 0;
    }
    // With no free number the head is the candidate to give way, since the list ascends by count
    // and the head has the fewest members.
    DaliVirtualScene_t* s = c->daliScene;
    if (!s) return 0;
    LOG_DEBUG("[%s] cur_daliScene deviceSum:%d", "add_local_channelScene", s->deviceSum);
    // A tie does not displace. If the smallest holder has 5 members, a scene with 5 becomes
    // virtual and one with 6 takes the number over. Larger scenes gain most from a single recall
    // frame.
    if (deviceSum <= s->deviceSum) {
        if (find_entry(c->virtualScene, sceneId)) remove_entry(&c->virtualScene, sceneId);
        insert_virtual(c, sceneId, deviceSum);
        return 0;
    }
    // These values are read before remove_entry frees the head; the displaced scene needs them for
    // its virtual entry. daliSceneFlag stays as it is, because the number only changes its holder.
    const uint8_t n = s->daliSceneId;
    const int oldId = s->scene_id;
    const uint8_t oldSum = s->deviceSum;
    delete_dali_scene_db(channel, n);
    // The gear of the old holder must forget the number first, or it would follow recalls of the
    // new scene.
    if (channel <= kLastBusChannel) delete_gear_scene(n, static_cast<uint8_t>(channel), 0xFF, 1);
    remove_entry(&c->daliScene, oldId);
    insert_dali(c, sceneId, deviceSum, n);
    insert_dali_scene_db(channel, sceneId, n, deviceSum);
    if (find_entry(c->virtualScene, sceneId)) remove_entry(&c->virtualScene, sceneId);
    // The displaced scene remains usable as a virtual one with its old count, and may regain a
    // number when one is freed.
    insert_virtual(c, oldId, oldSum);
    result->handleType = 1;
    result->daliSceneId = n;
    result->scene_id = sceneId;
    return 0;
}

// Recalls the scene on each channel that knows it. The members are copied under the lock and
// driven after it is released, so the device and group functions are not entered with the scene
// mutex held by this call.
int scene_device_control(int scene_id, uint8_t inType) {
    struct copy_t {
        uint16_t channel;
        int dali;
        std::vector<scene_device_t> members;
    };
    std::vector<copy_t> copies;
    try {
        Lock lock(scene_public.mutex);
        for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
            DaliVirtualScene_t* e = find_entry(c->daliScene, scene_id);
            scene_t* s = find_record(c, scene_id);
            if (!e && !s) continue;
            // The value -1 marks a channel where the scene has no DALI number. A channel with an
            // entry but no record still gets its recall frame, with an empty member list.
            copy_t cp{c->channel, e ? e->daliSceneId : -1, {}};
            for (scene_device_t* m = s ? s->scene_device : nullptr; m; m = m->next) cp.members.push_back(*m);
            copies.push_back(std::move(cp));
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out while copying; nothing has been sent yet, so the recall fails as a whole.
        return -1;
    }
    uint8_t block[32];
    for (const copy_t& cp : copies) {
        if (cp.dali >= 0 && cp.dali <= 15) {
            LOG_DEBUG("[%s]------------cur daliSceneId:%d,channel:%d", "scene_device_control", cp.dali, cp.channel);
            // One broadcast GO TO SCENE reaches the whole bus at once. The members are then gone
            // through one by one below.
            scene_device_t all{};
            all.devType = 0xFFFF;
            all.channel = cp.channel;
            all.address = 0xFF;
            contrl_gear_scene(static_cast<uint8_t>(cp.dali), all);
            for (const scene_device_t& m : cp.members) {
                const uint32_t mask = member_block(m, block);
                // Gear on another bus did not hear the GO TO SCENE: it is driven on its own.
                if (is_gear_type(m.devType) && m.propType != 0)
                    device_frame_deal(identity(m), block, mask, m.channel == cp.channel ? CONTRL_CMD_GROUP : CONTRL_CMD_APP,
                                      inType);
                else if (m.devType == DEV_TYPE_LOCAL_GROUP)  // a group does not hold the DALI scene
                    group_device_control(m.address, mask, block, inType);
            }
            continue;
        }
        // Without a DALI number each member is driven on its own. last remembers the final gear
        // member, and a group after it clears the mark.
        const scene_device_t* last = nullptr;
        for (const scene_device_t& m : cp.members) {
            const uint32_t mask = member_block(m, block);
            LOG_DEBUG("devType:%04X,addr:%d,channel:%d,propType:%04X", m.devType, m.address, m.channel, m.propType);
            if (is_gear_type(m.devType)) {
                device_frame_deal(identity(m), block, mask, CONTRL_CMD_APP, inType);
                last = &m;
            } else if (m.devType == DEV_TYPE_LOCAL_GROUP) {
                group_device_control(m.address, mask, block, inType);
                last = nullptr;
            }
        }
        if (last) {
            // The block is rebuilt because members of other types after the last gear overwrite it
            // in the loop. The closing call goes out with an empty mask.
            member_block(*last, block);
            device_frame_deal(identity(*last), block, 0, CONTRL_CMD_APP, inType);
        }
    }
    LOG_DEBUG("end....");
    // The result says whether some channel knew the scene, not whether its members were reached.
    return copies.empty() ? -1 : 0;
}

// Removes the scene from each channel and passes a freed DALI number on. The result is -1 on every
// path, so remove_scene_stored takes its own result from the commit.
int remove_scene_by_channel(int scene_id) {
    Lock lock(scene_public.mutex);
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        // Both are reset for each channel: n is the number freed there and candidate the virtual
        // scene that is to inherit it.
        int n = -1;
        int candidate = -1;
        if (DaliVirtualScene_t* e = find_entry(c->daliScene, scene_id)) {
            n = e->daliSceneId;
            delete_dali_scene_db(c->channel, n);
            if (c->channel <= kLastBusChannel) {
                // The whole bus forgets the number now, so that only the members of the scene that
                // inherits it store it again below.
                delete_gear_scene(static_cast<uint8_t>(n), static_cast<uint8_t>(c->channel), 0xFF, 1);
            } else {
                _rf_frame_t rf{c->channel, 0xFF, 0x010F, 10};
                uint8_t b = static_cast<uint8_t>(n);
                controlRfCmd(rf, &b, 1);
            }
            // The range check keeps the shift inside the 16 bits of the flag. Clearing bit 3 of
            // 0x000F leaves 0x0007.
            if (n <= 15) c->daliSceneFlag = static_cast<uint16_t>(c->daliSceneFlag & ~(1u << n));
            LOG_DEBUG("delete daliSid:%d", n);
            remove_entry(&c->daliScene, scene_id);
            if (find_entry(c->virtualScene, scene_id)) remove_entry(&c->virtualScene, scene_id);
            // The freed number goes to the virtual scene with the most members (the last among
            // equals) whose record is still there.
            int best = -1;
            for (DaliVirtualScene_t* v = c->virtualScene; v; v = v->next) {
                const scene_t* s = find_record(c, v->scene_id);
                // An entry without a record has no members that could be programmed, so it cannot
                // inherit the number.
                if (!s) continue;
                // The comparison lets a later equal count win: with 4, 7, 7 the second 7 is
                // chosen. Starting from -1 lets a scene with count 0 qualify as well.
                if (v->deviceSum >= best) {
                    best = v->deviceSum;
                    candidate = v->scene_id;
                }
            }
            LOG_DEBUG("virtualSid:%d", candidate);
        } else if (find_entry(c->virtualScene, scene_id)) {
            // A virtual scene held no number, so there is nothing to hand over on this channel.
            remove_entry(&c->virtualScene, scene_id);
        }
        for (scene_t** p = &c->scene; *p; p = &(*p)->next) {
            if ((*p)->scene_id != scene_id) continue;
            scene_t* s = *p;
            *p = s->next;
            free_members(s->scene_device);
            delete s;
            LOG_DEBUG("delete scene id:%d", scene_id);
            scene_device_t all{};
            all.devType = 0xFFFF;
            delete_sceneDb(c->channel, scene_id, all);
            break;
        }
        LOG_DEBUG("virtualSid:%d,daliSid:%d", candidate, n);
        // The hand-over needs both a freed number and a scene to take it.
        if (n < 0 || n > 15 || candidate < 0) continue;
        DaliVirtualScene_t* v = find_entry(c->virtualScene, candidate);
        // The count is read before the virtual entry is removed further down, which frees it.
        const uint8_t sum = v ? v->deviceSum : 0;
        insert_dali(c, candidate, sum, static_cast<uint8_t>(n));
        c->daliSceneFlag = static_cast<uint16_t>(c->daliSceneFlag | (1u << n));
        LOG_DEBUG("cur daliscene flag:%04X", c->daliSceneFlag);
        insert_dali_scene_db(c->channel, candidate, static_cast<uint8_t>(n), sum);
        remove_entry(&c->virtualScene, candidate);
        if (c->channel > kLastBusChannel) continue;
        const scene_t* s = find_record(c, candidate);
        // Only members on this channel's own bus store the number. Those on another bus do not
        // hear the recall frame, and scene_device_control drives them separately.
        for (const scene_device_t* m = s ? s->scene_device : nullptr; m; m = m->next)
            if (m->channel == c->channel) scene_program_member(c->channel, *m, static_cast<uint8_t>(n), candidate);
    }
    return -1;
}

int remove_scene_stored(int scene_id) {
    scene_change change;
    // A failed open returns before the model is touched.
    if (!change.open()) return -1;
    remove_scene_by_channel(scene_id);
    return change.commit() ? 0 : -1;
}

// Here sceneId is a DALI number, which delete_gear_scene accepts only up to 15. Only the gear is
// told to forget it; the model and the database keep their entries.
void delete_scene_all_channel(int sceneId) {
    uint16_t channels[256];
    int n = get_board_channel_all(channels);
    // When the board reports no channel, the removal is sent once to channel 0.
    if (n <= 0) {
        channels[0] = 0;
        n = 1;
    }
    for (int i = 0; i < n; ++i) {
        LOG_DEBUG("channel:%d", channels[i]);
        delete_gear_scene(static_cast<uint8_t>(sceneId & 0xFF), static_cast<uint8_t>(channels[i]), 0xFF, 1);
    }
}

// Changes the name in memory on one channel only and writes no row. An unknown scene also gives 0.
// update_scene_name_all_channels is the stored variant.
int update_scene_name(uint16_t channel, int scene_id, const char* name) {
    Lock lock(scene_public.mutex);
    if (scene_t* s = find_record(find_channel(channel), scene_id)) copy_name(s->sceneName, name);
    return 0;
}

// ---- look-ups ----

int findDaliScene(int channel, int sceneId) {
    // Despite its name, sceneId is a DALI number here and the result is the scene id holding it.
    // If scene 40 holds number 2, passing 2 returns 40; a free number returns -1.
    Lock lock(scene_public.mutex);
    ChannelScene_t* c = find_channel(static_cast<uint16_t>(channel));
    for (DaliVirtualScene_t* e = c ? c->daliScene : nullptr; e; e = e->next)
        if (e->daliSceneId == sceneId) return e->scene_id;
    return -1;
}

// The opposite direction: from a scene id to the DALI number it holds on the channel, or -1 when
// it is virtual or unknown.
int find_dali_scene_of_scene(uint16_t channel, int sceneId) {
    Lock lock(scene_public.mutex);
    DaliVirtualScene_t* e = find_entry(find_channel(channel) ? find_channel(channel)->daliScene : nullptr, sceneId);
    return e ? e->daliSceneId : -1;
}

// There are three results: 1 for a member, 0 for no match and -1 when the channel has no scenes.
// Callers must compare with 1, since -1 also counts as true.
int find_device_from_scene(uint16_t channel, int sceneId, scene_device_t d) {
    Lock lock(scene_public.mutex);
    ChannelScene_t* c = find_channel(channel);
    if (!c || !c->scene) {
        printf("[%s]-->scene is null\n", "find_device_from_scene");
        return -1;
    }
    const scene_t* s = find_record(c, sceneId);
    for (const scene_device_t* m = s ? s->scene_device : nullptr; m; m = m->next)
        if (m->devType == d.devType && m->channel == d.channel && m->address == d.address) return 1;
    return 0;
}

void set_scene_device_beyond_automate(const sensor_t* sensor, uint16_t scene_id, uint16_t brightness, uint8_t type) {
    // Only type 1 is handled; other types and a null sensor do nothing.
    if (!sensor || type != 1) return;
    Lock lock(scene_public.mutex);
    // The scene is looked up on the sensor's own channel. The lock stays held through the group
    // and device calls below, so those run with the scene mutex taken.
    ChannelScene_t* c = find_channel(sensor->channel);
    if (!c || !c->scene) {
        printf("[%s]-->scene is null\n", "set_scene_device_beyond_automate");
        return;
    }
    const scene_t* s = find_record(c, scene_id);
    for (const scene_device_t* m = s ? s->scene_device : nullptr; m; m = m->next) {
        LOG_DEBUG("devType:%04X,address:%d", m->devType, m->address);
        if (m->devType == DEV_TYPE_LOCAL_GROUP) {
            // A group member is passed on with the sensor, and the group side deals with its
            // devices. Other members get their own binding record below.
            set_group_device_beyond_automate(sensor, m->address, brightness, 1);
            continue;
        }
        bind_automate_t b{};
        b.address = sensor->address;
        b.channel = sensor->channel;
        b.devType = sensor->devType;
        b.instanceNo = sensor->instanceNo;
        snprintf(b.sn, sizeof b.sn, "%.16s", sensor->gwSn);
        b.brightness = brightness;
        set_device_beyond_automate(identity(*m), b);
    }
}

// ---- load-time builders ----

void daliSceneInit(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum) {
    // Takes no lock, like the other load-time builder. It links a stored number to its scene, and
    // the channel node is made even if the entry is then rejected.
    ChannelScene_t* c = find_channel(channel);
    if (!c) {
        c = append_channel(channel);
        if (!c) return;
        LOG_DEBUG("[%s]--=========new dali scene !", "insertDaliSceneInit");
    }
    // A scene without members needs no number, and a number above 15 has no bit in the flag.
    if (deviceSum == 0 || daliSid > 15) return;
    // One holder per DALI scene and one DALI scene per scene.
    if ((c->daliSceneFlag >> daliSid) & 1u || find_entry(c->daliScene, sceneId)) return;
    insert_dali(c, sceneId, deviceSum, daliSid);
    // The flag must match the list, since insert_local_scene looks for free numbers there: number
    // 4 sets 0x0010.
    c->daliSceneFlag = static_cast<uint16_t>(c->daliSceneFlag | (1u << daliSid));
    LOG_DEBUG("cur daliscene flag:%04X", c->daliSceneFlag);
}

// Has to run once, after the records and the DALI entries are loaded, because it gives a virtual
// entry to scenes that hold no number. It does not check for existing virtual entries, so a second
// run would double them.
void virtualSceneInit() {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        LOG_DEBUG("channel:%d", c->channel);
        for (scene_t* s = c->scene; s; s = s->next) {
            const bool held = find_entry(c->daliScene, s->scene_id) != nullptr;
            LOG_DEBUG("[%s] initFlag:%d,scene type:%04X,id:%d,deviceSum:%d", "virtualSceneInit", held ? 1 : 0,
                      s->devType, s->scene_id, s->deviceSum);
            // Scenes of the group type or of type 0xFFFF get no virtual entry and so cannot
            // inherit a freed number.
            if (held || s->devType == DEV_TYPE_LOCAL_GROUP || s->devType == 0xFFFF) continue;
            insert_virtual(c, s->scene_id, s->deviceSum);
        }
    }
}

// Like the two listings after it, this walks the lists without locking, so the caller must keep
// the model from changing meanwhile.
void show_scene_device_list() {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        if (!c->scene) {
            printf("[%s]-->scene is null\n", "show_scene_device_list");
            return;
        }
        for (scene_t* s = c->scene; s; s = s->next)
            printf("%s--> channel:%d,scene id:%d,deviceSum:%d\n", "show_scene_device_list", c->channel, s->scene_id,
                   s->deviceSum);
    }
}

void show_dali_scene_list() {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        LOG_DEBUG("channel:%d", c->channel);
        if (!c->daliScene) {
            printf("[%s]-->scene is null\n", "show_dali_scene_list");
            return;
        }
        for (DaliVirtualScene_t* e = c->daliScene; e; e = e->next)
            printf("%s--> daliSceneid:%d, scene id :%d,devcieSum:%d\n", "show_dali_scene_list", e->daliSceneId,
                   e->scene_id, e->deviceSum);
        printf("%s--> daliSceneFlag:%04X\n", "show_dali_scene_list", c->daliSceneFlag);
    }
}

void show_virtual_scene_list() {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        if (!c->virtualScene) {
            printf("[%s]-->virtualScene is null\n", "show_virtual_scene_list");
            return;
        }
        for (DaliVirtualScene_t* e = c->virtualScene; e; e = e->next)
            printf("%s--> virtual scene id:%d,deviceSum:%d\n", "show_virtual_scene_list", e->scene_id, e->deviceSum);
    }
}

// ---- replies ----

char* getSceneList(const char* msgid, uint8_t type) {
    // Returns text that cJSON allocated, which the caller must free, or null when the root or the
    // text could not be made.
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", type == 0 ? "getSceneRes" : "getScenesRes");
    if (type == 0) cJSON_AddStringToObject(root, "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(root, "gwSn", serial().c_str());
    cJSON* arr = cJSON_AddArrayToObject(root, "scene");
    {
        Lock lock(scene_public.mutex);
        for (ChannelScene_t* c = scene_public.ChannelScene; c && arr; c = c->next) {
            cJSON* ch = cJSON_CreateObject();
            if (!ch) break;
            // The object is attached before it is filled, so the tree owns it and the single
            // delete at the end frees everything, even after an early break.
            cJSON_AddItemToArray(arr, ch);
            cJSON_AddNumberToObject(ch, "channel", c->channel);
            cJSON* data = cJSON_AddArrayToObject(ch, "data");
            if (!c->scene) printf("[%s]-->scene is null\n", "getSceneList");
            for (scene_t* s = c->scene; s && data; s = s->next) {
                printf("%s--> scene id :%d,name:%s\n", "getSceneList", s->scene_id, s->sceneName);
                cJSON* o = cJSON_CreateObject();
                if (!o) break;
                cJSON_AddItemToArray(data, o);
                cJSON_AddStringToObject(o, "name", s->sceneName);
                cJSON_AddNumberToObject(o, "sceneId", s->scene_id);
                // The key appears only for scenes that hold a number; a virtual scene is
                // recognised by its absence.
                if (DaliVirtualScene_t* e = find_entry(c->daliScene, s->scene_id))
                    cJSON_AddNumberToObject(o, "daliSceneId", e->daliSceneId);
            }
        }
    }
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    return out;
}

// The scene is collected from all channels. The channel argument is only echoed in the reply and
// does not limit the search.
char* getSceneDevice(uint16_t channel, int scene_id, const char* msgid) {
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", "readSceneRes");
    cJSON_AddStringToObject(root, "gwSn", serial().c_str());
    if (msgid) cJSON_AddStringToObject(root, "msgId", msgid);
    cJSON_AddNumberToObject(root, "channel", channel);
    cJSON_AddNumberToObject(root, "sceneId", scene_id);
    cJSON* data = cJSON_AddObjectToObject(root, "data");
    {
        Lock lock(scene_public.mutex);
        for (ChannelScene_t* c = scene_public.ChannelScene; c && data; c = c->next) {
            for (scene_t* s = c->scene; s; s = s->next) {
                printf("%s--> scene id :%d\n", "getSceneDevice", s->scene_id);
                if (s->scene_id != scene_id) continue;
                // A scene kept on several channels repeats both keys, one pair per channel.
                cJSON_AddItemToObject(root, "name", cJSON_CreateString(s->sceneName));
                cJSON* dev = cJSON_CreateArray();
                if (!dev) break;
                cJSON_AddItemToObject(data, "device", dev);
                for (scene_device_t* m = s->scene_device; m; m = m->next) {
                    cJSON* o = cJSON_CreateObject();
                    if (!o) break;
                    cJSON_AddItemToArray(dev, o);
                    char t[8];
                    // The type is written as four hex digits, so 0x10 becomes "0010".
                    snprintf(t, sizeof t, "%04X", m->devType);
                    cJSON_AddStringToObject(o, "devType", t);
                    cJSON_AddNumberToObject(o, "channel", m->channel);
                    cJSON_AddNumberToObject(o, "address", m->address);
                    cJSON* props = cJSON_AddArrayToObject(o, "property");
                    // Takes ownership of value: it is attached to the new property object, or
                    // deleted here when that object cannot be made.
                    auto add = [&](int dpid, cJSON* value, const char* dataType) {
                        cJSON* p = cJSON_CreateObject();
                        if (!p) {
                            cJSON_Delete(value);
                            return;
                        }
                        cJSON_AddNumberToObject(p, "dpid", dpid);
                        cJSON_AddItemToObject(p, "value", value);
                        cJSON_AddStringToObject(p, "dataType", dataType);
                        cJSON_AddItemToArray(props, p);
                    };
                    const scene_property& pr = m->property;
                    // The bits of propType select which values were stored, and only those are
                    // reported. 0x200B has bits 0x1, 0x2, 0x8 and 0x2000, which gives the dpids
                    // 20, 22, 23 and 24.
                    if (m->propType & 0x1) add(20, cJSON_CreateBool(pr.status == 1), "bool");
                    if (m->propType & 0x2) add(22, cJSON_CreateNumber(pr.value), "uint16");
                    if (m->propType & 0x8) add(23, cJSON_CreateNumber(pr.cctValue), "uint16");
                    if (m->propType & 0x20) add(21, cJSON_CreateNumber(pr.white), "uint8");
                    if (m->propType & 0x40) add(27, cJSON_CreateNumber(pr.amber), "uint8");
                    if (m->propType & 0x2000) add(24, cJSON_CreateString(pr.hsv), "string");
                }
                break;
            }
        }
    }
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    return out;
}

// ---- member edits ----

namespace {

// The device's current output with a bounded try of the registry; false when it is busy or
// the device is not registered.
bool current_output(const scene_device_t& m, device_iot_data_class* out) {
    // Tries the registry lock up to 200 times with a pause of 1 ms, about 0.2 s in total, instead
    // of waiting without limit. The lock object releases the mutex on each return path.
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::defer_lock);
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = lock.try_lock();
        if (!locked) usleep(1000);
    }
    if (!locked) return false;
    bus_channel_t* ch = find_bus_channel(m.channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.mDevType == m.devType && d->mDeviceInfor.mDevAddr == m.address) {
            *out = d->mDeviceIotData;
            return true;
        }
    return false;
}

}  // namespace

// Stores the light's present output as its scene value. The order matters: read the output, settle
// the DALI number, write the member, then program the gear with the number that was settled.
int configure_scene_member_from_current(int scene_id, const char* name, scene_device_t member) {
    device_iot_data_class io{};
    // A busy registry would store the light as off: the edit is refused instead.
    if (!current_output(member, &io)) return -1;
    scene_property p{};
    p.status = io.status;
    p.value = io.brightValue;
    // The arc level the lamp is at, on the same curve its controls use.
    p.dimmer = dali_arc_of_tenths(static_cast<uint16_t>(std::min<int>(io.brightValue, 1000)));
    p.cctValue = io.cct_value;
    p.white = io.white;
    p.amber = io.amber;
    // Three values of four hex digits make 12 characters. Hue 120 with saturation and value 1000
    // gives "007803E803E8"; the masks keep each part to four digits.
    snprintf(p.hsv, sizeof p.hsv, "%04X%04X%04X", io.h_value & 0xFFFF, io.s_value & 0xFFFF, io.v_value & 0xFFFF);
    // Status (0x1), brightness (0x2) and colour (0x2000) are assumed first, and 0x8 is added when
    // there is a colour temperature. If the colour is zero throughout, its bit is dropped again:
    // 0x200B becomes 0x000B.
    uint32_t prop = io.cct_value ? 0x200B : 0x2003;
    if (!io.h_value && !io.s_value && !io.v_value) prop &= ~0x2000u;
    if (io.white) prop |= 0x20;
    if (io.amber) prop |= 0x40;
    if (prop & 0x2000) {
        // Colour brings white and amber along for types that have them, even at zero, matching the
        // mask used on recall: 0x2003 becomes 0x2063 here and 0x2023 for RGBW.
        if (member.devType == DEV_TYPE_LOCAL_GROUP || member.devType == DEV_TYPE_RGBWA) prop |= 0x60;
        if (member.devType == DEV_TYPE_RGBW) prop |= 0x20;
    }
    member.propType = prop;
    member.property = p;
    scene_change change;
    if (!change.open()) return -1;
    // A scene not yet recorded on the channel starts with this one member. For a known scene the
    // count is capped at 255, the largest value its eight bits hold.
    uint8_t count = 1;
    {
        Lock lock(scene_public.mutex);
        if (const scene_t* s = find_record(find_channel(member.channel), scene_id)) {
            bool present = false;
            for (const scene_device_t* m = s->scene_device; m; m = m->next)
                present = present || (m->devType == member.devType && m->channel == member.channel &&
                                       m->address == member.address);
            // Editing a member again does not count it twice.
            count = static_cast<uint8_t>(std::min(s->deviceSum + (present ? 0 : 1), 255));
        }
    }
    // Preset for the virtual outcome: unless insert_local_scene sets handleType to 1, the gear is
    // not programmed below.
    DaliVirtualScene_t r{};
    r.daliSceneId = DALI_SCENE_VIRTUAL;
    // Must come before the gear is programmed: it settles the number, and for a newly assigned one
    // it first makes the whole bus forget it, which would erase a value stored earlier.
    insert_local_scene(member.channel, scene_id, count, &r);
    scene_t rec{};
    rec.scene_id = scene_id;
    copy_name(rec.sceneName, name);
    rec.deviceSum = count;
    insert_scene_device(member.channel, rec, member, p, 1);
    // The gear stores the member's own level: DTR0 is loaded before the store.
    if (member.channel <= kLastBusChannel && r.handleType == 1 && r.daliSceneId <= 15)
        scene_program_member(member.channel, member, r.daliSceneId, scene_id);
    return change.commit() ? 0 : -1;
}

int remove_scene_device_member(int scene_id, scene_device_t member) {
    scene_change change;
    if (!change.open()) return -1;
    int n = -1;
    {
        Lock lock(scene_public.mutex);
        ChannelScene_t* c = find_channel(member.channel);
        DaliVirtualScene_t* e = c ? find_entry(c->daliScene, scene_id) : nullptr;
        // The number is kept in n because the entry is freed and rebuilt below, while the gear is
        // told only after the lock block.
        if (e) n = e->daliSceneId;
        scene_t* s = find_record(c, scene_id);
        if (!s) return -1;
        if (!s->scene_device) {
            printf("[%s]-->list is null\n", "delete_scene_device");
            return -1;
        }
        bool found = false;
        for (scene_device_t** p = &s->scene_device; *p; p = &(*p)->next) {
            scene_device_t* m = *p;
            if (m->devType != member.devType || m->channel != member.channel || m->address != member.address) continue;
            *p = m->next;
            delete m;
            found = true;
            break;
        }
        if (!found) {
            LOG_INFO("no scene device deleted!\n");
            return -1;
        }
        // The check keeps a count of 0 from wrapping round to 255.
        if (s->deviceSum) --s->deviceSum;
        if (e) {
            const uint8_t sum = s->deviceSum;
            // The entry is rebuilt so that the list stays sorted by the smaller count. From here
            // on e points at freed memory and must not be used.
            remove_entry(&c->daliScene, scene_id);
            insert_dali(c, scene_id, sum, static_cast<uint8_t>(n));
            insert_dali_scene_db(member.channel, scene_id, static_cast<uint8_t>(n), sum);
        }
        // The virtual entry is updated where it stands. The hand-over in remove_scene_by_channel
        // goes through the whole list, so it does not depend on this entry's place.
        if (DaliVirtualScene_t* v = find_entry(c->virtualScene, scene_id)) v->deviceSum = s->deviceSum;
    }
    if (n >= 0 && n <= 15)
        delete_gear_scene(static_cast<uint8_t>(n), static_cast<uint8_t>(member.channel),
                          static_cast<uint8_t>(member.address), 3);
    delete_sceneDb(member.channel, scene_id, member);
    return change.commit() ? 0 : -1;
}

int remove_member_from_all_scenes(scene_device_t member) {
    // The ids are collected first, because the removals edit the lists that this walk goes
    // through. Only scenes recorded on the member's own channel are covered.
    std::vector<int> ids;
    {
        Lock lock(scene_public.mutex);
        const ChannelScene_t* c = find_channel(member.channel);
        for (const scene_t* s = c ? c->scene : nullptr; s; s = s->next)
            for (const scene_device_t* m = s->scene_device; m; m = m->next)
                if (m->devType == member.devType && m->channel == member.channel && m->address == member.address) {
                    ids.push_back(s->scene_id);
                    // One match is enough: a second push would make the removal fail for an id
                    // already handled.
                    break;
                }
    }
    // Each removal is a change with its own commit, so some may succeed while others fail. The
    // result counts the scenes the member has left.
    int n = 0;
    for (int id : ids)
        if (remove_scene_device_member(id, member) == 0) ++n;
    return n;
}

int scene_move_member_address(uint16_t channel, uint16_t devType, uint16_t from, uint16_t to) {
    Lock lock(scene_public.mutex);
    int n = 0;
    // All channels are walked, since a scene recorded on one channel may hold members of another.
    // No gear is programmed here; only the model and the rows follow the new address.
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next)
        for (scene_t* s = c->scene; s; s = s->next)
            for (scene_device_t* m = s->scene_device; m; m = m->next)
                if (m->channel == channel && m->devType == devType && m->address == from) {
                    m->address = to;
                    ++n;
                }
    // One call updates the stored rows, and it is left out when no member matched.
    if (n) move_scenedb_member(channel, devType, from, to);
    return n;
}

// The caller provides room for max entries. Further members are left out without notice, so a
// result equal to max may be incomplete.
int scene_members_on_channel(uint16_t channel, int sceneId, scene_device_t* out, int max) {
    Lock lock(scene_public.mutex);
    const scene_t* s = find_record(find_channel(channel), sceneId);
    int n = 0;
    for (const scene_device_t* m = s ? s->scene_device : nullptr; m && n < max; m = m->next) {
        out[n] = *m;
        // The copies must not lead into the model, whose nodes may be freed once the lock is
        // released.
        out[n].next = nullptr;
        ++n;
    }
    return n;
}

int update_scene_name_all_channels(int scene_id, const char* name) {
    scene_change change;
    if (!change.open()) return -1;
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next)
        if (scene_t* s = find_record(c, scene_id)) {
            copy_name(s->sceneName, name);
            // The row gets the name as the model holds it, cut to 63 characters, so that a reload
            // gives the same text.
            update_sceneDb(c->channel, scene_id, s->sceneName);
        }
    // A scene id found on no channel changes nothing and still gives 0 when the commit succeeds.
    return change.commit() ? 0 : -1;
}
