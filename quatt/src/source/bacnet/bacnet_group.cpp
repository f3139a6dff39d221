// The main device's own objects: select, switch, dim and tint a group, select and recall a
// scene, the lists of groups and scenes, member edits one by one or in batches, renames, and
// the instance base. Their set-up follows the visibility mask; all reads and writes come from
// the stack callbacks on the service thread.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/uart2.h"
#include "device/device_control.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "platform/bacnet_codec.h"
#include "platform/text.h"
#include "scene/scene.h"

namespace {

// BACnet object type numbers from the standard: analog-value, binary-value and
// characterstring-value.
constexpr uint16_t AV = 2, BV = 5, CSV = 40;

// Clients address the objects by these instance numbers and the switches below choose by them, so
// a changed number breaks existing clients.
enum : uint32_t {
    GROUP_SELECT = 900000,
    GROUP_ONOFF = 900001,
    GROUP_LEVEL = 900002,
    GROUP_CCT = 900003,
    SCENE_SELECT = 900010,
    SCENE_EXECUTE = 900011,
    GROUP_LIST = 900020,
    SCENE_LIST = 900021,
    INSTANCE_BASE = 900022,
    GROUP_EDIT_ID = 900023,
    GROUP_EDIT_DEVICE = 900024,
    GROUP_EDIT_ACTION = 900025,
    GROUP_EDIT_NAME = 900026,
    GROUP_EDIT_RESULT = 900027,
    SCENE_EDIT_ID = 900028,
    SCENE_EDIT_DEVICE = 900029,
    SCENE_EDIT_ACTION = 900030,
    SCENE_EDIT_NAME = 900031,
    SCENE_EDIT_RESULT = 900032,
    GROUP_PENDING = 900033,
    GROUP_BATCH = 900034,
    SCENE_PENDING = 900035,
    SCENE_BATCH = 900036,
};

// One row of the object table. The family is tested as a bit against the visibility mask, and
// family 0 skips that test.
struct gateway_object_t {
    uint32_t instance;
    const char* name;
    uint16_t type;
    uint8_t family;  // 0 always, 2 with groups, 4 with scenes
    // Given to the stack at set-up and checked again by the real and character writers.
    bool writable;
};

// The row index is also the index into registered and configured, so a row may be added or moved
// only while both still describe the same table, which holds at build time.
const gateway_object_t kObjects[] = {
    {GROUP_SELECT, "Group Select", AV, 2, true},
    {GROUP_ONOFF, "Group OnOff", BV, 2, true},
    {GROUP_LEVEL, "Group Level", AV, 2, true},
    {GROUP_CCT, "Group Color Temperature", AV, 2, true},
    {SCENE_SELECT, "Scene Select", AV, 4, true},
    {SCENE_EXECUTE, "Scene Execute", BV, 4, true},
    {GROUP_LIST, "All Group List", CSV, 2, false},
    {SCENE_LIST, "All Scene List", CSV, 4, false},
    {INSTANCE_BASE, "BACnet Device Instance Base", AV, 0, true},
    {GROUP_EDIT_ID, "Group Edit ID", AV, 2, true},
    {GROUP_EDIT_DEVICE, "Group Edit Device Instance", AV, 2, true},
    {GROUP_EDIT_ACTION, "Group Edit Action", AV, 2, true},
    {GROUP_EDIT_NAME, "Group Edit Name", CSV, 2, true},
    {GROUP_EDIT_RESULT, "Group Edit Result", AV, 2, false},
    {SCENE_EDIT_ID, "Scene Edit ID", AV, 4, true},
    {SCENE_EDIT_DEVICE, "Scene Edit Device Instance", AV, 4, true},
    {SCENE_EDIT_ACTION, "Scene Edit Action", AV, 4, true},
    {SCENE_EDIT_NAME, "Scene Edit Name", CSV, 4, true},
    {SCENE_EDIT_RESULT, "Scene Edit Result", AV, 4, false},
    {GROUP_PENDING, "Group Pending Devices", CSV, 2, false},
    {GROUP_BATCH, "Group Batch Action", AV, 2, true},
    {SCENE_PENDING, "Scene Pending Devices", CSV, 4, false},
    {SCENE_BATCH, "Scene Batch Action", AV, 4, true},
};
constexpr size_t kRows = sizeof kObjects / sizeof kObjects[0];

// Edit results.
enum : uint32_t {
    // Also what an edit shows while it runs, and after a new id or device has been written.
    RESULT_NONE = 0,
    RESULT_DONE = 1,
    RESULT_BAD_ID = 2,
    RESULT_NO_DEVICE = 3,
    RESULT_BAD_ACTION = 4,
    RESULT_REMOVE_FAILED = 5,
    RESULT_SCENE_ADD_FAILED = 6,
};

// The state lives on the service thread; the export reads it from the command worker, so every
// access copies under this lock (never held across a lighting-model call).
std::mutex stateMutex;
// One edit state for groups and one for scenes. The selection, level, colour temperature and
// on/off value are single values, not kept per group: after another group is selected they still
// show the last accepted write.
bacnet_gateway_state_t state{};

// Set-up, service thread only.
bool registered[kRows], configured[kRows];
// The target is the mask last asked for. The applied mask below follows it only once a pass has
// ended without a failure.
uint8_t bacnetGatewayObjectsTargetMask = 0;
uint8_t bacnetAppliedDataBack = 0;
bool bacnetGatewayObjectsPending = false;
// Means something only while the pending flag is set, since each pass moves it on whether it
// failed or not.
uint64_t bacnetGatewayObjectsRetryMs = 0;

// Type and instance must both match, so a known instance number asked for with the wrong type
// finds nothing.
const gateway_object_t* object_at(uint16_t type, uint32_t obj) {
    for (const auto& o : kObjects)
        if (o.instance == obj && o.type == type) return &o;
    return nullptr;
}

// One of our objects, present for the current mask, on the main device.
const gateway_object_t* ours(uint32_t dev, uint16_t type, uint32_t obj) {
    if (dev != publicDatabase.mainDevice.instance) return nullptr;
    const gateway_object_t* o = object_at(type, obj);
    // With mask 2 a scene row gives 4 & 2 = 0 and is hidden here, even if the stack has not
    // removed the object yet.
    if (!o || (o->family && !(o->family & bacnet_get_data_back()))) return nullptr;
    return o;
}

using bacnet::put_text;

// Virtual device of an instance: its identity, looked up under the model lock.
bool virtual_device(uint32_t instance, uint16_t* devType, uint16_t* channel, uint16_t* addr) {
    // The identity is copied out under the lock, so the caller holds no pointer into a list that
    // may change. On a miss the three outputs stay unset.
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        for (auto* d = n->BacnetDevice; d; d = d->next)
            if (d->instance == instance) {
                *devType = d->devType;
                *channel = d->channel;
                *addr = d->addr;
                return true;
            }
    return false;
}

// A lighting-model call with BACnet as the source of the frames it causes.
template <typename F>
int as_bacnet(F f) {
    // The earlier source is put back after the call, so later frames from this point are not taken
    // as caused by BACnet.
    const uint8_t previous = dali_control_source_set(CONTRL_BACNET);
    const int r = f();
    dali_control_source_set(previous);
    return r;
}

// Returns 0 so that a writer can return it directly: the writers answer 1 for taken, 0 for refused
// and -1 for an object that is not theirs.
uint32_t refuse(uint32_t* errorCode) {
    *errorCode = bacnetConstants.ERROR_VALUE_OUT_OF_RANGE;
    return 0;
}

// Takes stateMutex itself, and that mutex is not recursive, so it must be called with the lock
// free.
void set_result(bool scene, uint32_t result) {
    std::lock_guard<std::mutex> lock(stateMutex);
    (scene ? state.scene : state.group).result = result;
}

// Runs the edit held in the state: copies it under the lock, calls the lighting model without the
// lock, then stores the result. The id, device, action and name must therefore be in the state
// before the call.
bool run_edit(bool scene, uint32_t* errorCode) {
    bacnet_edit_state_t e;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bacnet_edit_state_t& s = scene ? state.scene : state.group;
        // Cleared before the copy, so that a reader does not see the result of the previous edit
        // while this one is at work.
        s.result = RESULT_NONE;
        e = s;
    }
    // Every exit goes through here, so each edit leaves a result and a log line, and a failed one
    // also sets the error code.
    auto finish = [&](uint32_t result, bool ok) {
        set_result(scene, result);
        LOG_INFO("BACnet %s edit id:%u action:%u device:%u result:%u", scene ? "scene" : "group", e.id, e.action,
                 e.device, result);
        if (!ok) *errorCode = bacnetConstants.ERROR_VALUE_OUT_OF_RANGE;
        return ok;
    };
    // The group calls below narrow the id to 16 bits. Without this check 65536 would turn into
    // group 0.
    if (e.id > 65535) return finish(RESULT_BAD_ID, false);
    // Action 3 deletes the whole group or scene. It needs no device, so it comes before the device
    // lookup.
    if (e.action == 3) {
        // Stored first: a deletion the file cannot take is refused and changes nothing.
        const int r = as_bacnet([&] {
            return scene ? remove_scene_stored(static_cast<int>(e.id)) : delete_group_stored(static_cast<int>(e.id));
        });
        if (r < 0) return finish(RESULT_REMOVE_FAILED, false);
        return finish(RESULT_DONE, true);
    }
    // What remains is 1 to add a member and 2 to remove one.
    if (e.action != 1 && e.action != 2) return finish(RESULT_BAD_ACTION, false);
    uint16_t devType = 0, channel = 0, addr = 0;
    // The model knows members by type, channel and address, while BACnet names them by instance,
    // so an instance without a virtual device cannot be edited.
    if (!virtual_device(e.device, &devType, &channel, &addr)) return finish(RESULT_NO_DEVICE, false);
    int r;
    if (scene) {
        // The braces zero all other fields, so only the identity is set here.
        scene_device_t m{};
        m.devType = devType;
        m.channel = channel;
        m.address = addr;
        r = as_bacnet([&] {
            return e.action == 2 ? remove_scene_device_member(static_cast<int>(e.id), m)
                                 : configure_scene_member_from_current(static_cast<int>(e.id), e.name, m);
        });
        // The model calls report failure with a negative number; zero and above count as done.
        if (r >= 0) return finish(RESULT_DONE, true);
        return finish(e.action == 2 ? RESULT_REMOVE_FAILED : RESULT_SCENE_ADD_FAILED, false);
    }
    // Filled by position, with the address before the channel, the reverse of the order in which
    // virtual_device returns them.
    const g_device_t m{devType, addr, channel, nullptr};
    r = as_bacnet([&] {
        return e.action == 2 ? remove_group_device(static_cast<uint16_t>(e.id), m)
                             : configure_group_member(static_cast<uint16_t>(e.id), e.name, m);
    });
    if (r >= 0) return finish(RESULT_DONE, true);
    // A failed group add has no number of its own: the result stays 0 and the client learns of it
    // from the write error. A failed removal gives 5.
    return finish(e.action == 2 ? RESULT_REMOVE_FAILED : RESULT_NONE, false);
}

// A real value that is to be a number from lo to hi (truncated); false when outside.
bool in_range(float value, double lo, double hi) { return std::isfinite(value) && value >= lo && value <= hi; }
// For device instances, where truncation would name another device: 1000.5 is refused. Group and
// scene ids are truncated instead, so 12.9 means 12.
bool whole(float value) { return std::floor(value) == value; }

// The list text of a family, with the separator rules of both lists.
template <typename Walk>
bool compact_list(const char* what, Walk walk, char* text, uint32_t* length, uint32_t room) {
    // Builds "id|name" entries joined by semicolons, from whatever the walk hands over. The walk
    // holds the model lock for its whole length, because the names are read in the callback.
    if (!text || !length) return false;
    std::string out;
    bool more = false;
    // A group or scene can appear under several channels. The first one met gives the name and the
    // others are dropped.
    std::set<int> seen;
    walk([&](int id, const char* name) {
        // Once one entry has not fitted, all later ones are skipped, even shorter ones, so the
        // text is an unbroken start of the list.
        if (more || id < 0 || id > 65535 || !seen.insert(id).second) return;
        char entry[256];
        const int n = snprintf(entry, sizeof entry, "%s%d|%s", out.empty() ? "" : ";", id, name);
        // snprintf returns the length the full entry needs, so a cut entry is seen here too. The
        // limit is 159 characters with the separator. With 95 characters in use and room for 100,
        // ";12|Hall" would need 103 and ends the list.
        if (n < 0 || n > 159 || out.size() + static_cast<size_t>(n) > room) {
            more = true;
            return;
        }
        out += entry;
    });
    // Reached with no usable entry, or when the very first one did not fit; the second case can
    // still read "NONE;MORE".
    if (out.empty()) {
        if (room < 4) return false;
        out = "NONE";
    }
    // The marker takes 5 characters and is left out if it does not fit: with room for 100 it
    // follows a text of 95 but not one of 96.
    if (more && out.size() + 5 <= room) out += ";MORE";
    // The terminator is copied as well but not counted, so the buffer must hold room + 1 bytes.
    memcpy(text, out.c_str(), out.size() + 1);
    *length = static_cast<uint32_t>(out.size());
    LOG_DEBUG("[%s] length:%u max:%u more:%u", what, *length, room, more ? 1u : 0u);
    return true;
}

}  // namespace

// Joins the instances with semicolons, so 10 and 20 give "10;20", and an empty list gives "NONE".
// Like the lists above it writes a terminator, so text needs room + 1 bytes.
bool bacnet_pending_text(const uint32_t* list, uint32_t count, char* text, uint32_t room) {
    std::string out = count ? "" : "NONE";
    for (uint32_t k = 0; k < count; ++k) out += (k ? ";" : "") + std::to_string(list[k]);
    // Unlike the group and scene lists, this text is never shortened: if it does not fit, nothing
    // is written.
    if (out.size() > room) return false;
    memcpy(text, out.c_str(), out.size() + 1);
    return true;
}

bool bacnet_get_compact_group_list(char* text, uint32_t* length, uint32_t room) {
    return compact_list(
        "BACnetGroupList",
        [](auto each) {
            // Held until the walk ends, since the names are formatted straight from the model's
            // nodes.
            std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
            for (auto* c = group_public.channel_group; c; c = c->next)
                for (auto* g = c->group; g; g = g->next) each(g->group_id, g->groupName);
        },
        text, length, room);
}

bool bacnet_get_compact_scene_list(char* text, uint32_t* length, uint32_t room) {
    return compact_list(
        "BACnetSceneList",
        [](auto each) {
            // The same rule as for groups, under the scene model's own lock.
            std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
            for (auto* c = scene_public.ChannelScene; c; c = c->next)
                for (auto* s = c->scene; s; s = s->next) each(s->scene_id, s->sceneName);
        },
        text, length, room);
}

bacnet_gateway_state_t bacnet_gateway_state() {
    // Returns a whole copy, so the fields a caller reads belong to the same moment and no lock
    // stays held.
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
}

void bacnet_gateway_state_reset() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = bacnet_gateway_state_t{};
    }
    // Only the bookkeeping is cleared and the stack is not called. The next set-up pass will then
    // add every wanted object anew.
    for (size_t k = 0; k < kRows; ++k) registered[k] = configured[k] = false;
    bacnetGatewayObjectsTargetMask = bacnetAppliedDataBack = 0;
    bacnetGatewayObjectsPending = false;
    bacnetGatewayObjectsRetryMs = 0;
}

uint8_t bacnet_gateway_objects_target_mask() { return bacnetGatewayObjectsTargetMask; }
bool bacnet_gateway_objects_pending() { return bacnetGatewayObjectsPending; }
// Lets the caller repeat the set-up only after a failed pass and once its waiting time is over.
bool bacnet_gateway_objects_retry_due(uint64_t now_ms) {
    return bacnetGatewayObjectsPending && now_ms >= bacnetGatewayObjectsRetryMs;
}

// Brings the stack's objects in line with the mask. It can be called again with the same mask:
// finished rows are left alone and only the missing steps are repeated.
void bacnet_add_group_scene_objects(uint8_t mask) {
    const auto& c = bacnetConstants;
    const uint32_t dev = publicDatabase.mainDevice.instance;
    // Read before this pass overwrites it, because the announcement at the end depends on how the
    // previous pass ended.
    const bool wasPending = bacnetGatewayObjectsPending;
    bacnetGatewayObjectsTargetMask = mask;
    unsigned ready = 0, wanted = 0, failures = 0;
    bool changed = false;
    for (size_t k = 0; k < kRows; ++k) {
        const gateway_object_t& o = kObjects[k];
        // Mask 0 wants 1 row, the instance base. Mask 2 wants 13, as the 12 group rows join it,
        // and mask 6 wants all 23.
        if (!o.family || (o.family & mask)) {
            ++wanted;
            // Adding and configuring are remembered separately, so a row that failed on its
            // properties is not added a second time on the retry.
            if (!registered[k]) {
                if (!bacnetStack.AddObject(dev, o.type, o.instance)) {
                    LOG_INFO("BACnet object add failed device:%u type:%u object:%u", dev, o.type, o.instance);
                    ++failures;
                    // One failed row does not stop the others; it is tried again on a later pass.
                    continue;
                }
                registered[k] = true;
                changed = true;
            }
            if (!configured[k]) {
                // The chain stops at the first failure and configured stays false, so the next
                // pass repeats all three calls.
                const bool ok =
                    bacnetStack.SetPropertyWritable(dev, o.type, o.instance, c.PROPERTY_IDENTIFIER_PRESENT_VALUE,
                                                    o.writable) &&
                    bacnetStack.SetPropertyEnabled(dev, o.type, o.instance, c.PROPERTY_IDENTIFIER_OBJECT_NAME, true) &&
                    bacnetStack.SetPropertyEnabled(dev, o.type, o.instance, c.PROPERTY_IDENTIFIER_DESCRIPTION, true);
                if (!ok) {
                    LOG_INFO("BACnet object properties failed device:%u type:%u object:%u", dev, o.type, o.instance);
                    ++failures;
                    continue;
                }
                configured[k] = true;
            }
            ++ready;
        } else if (registered[k]) {
            // On failure the flags stay set, so a later pass tries the removal again. Reads of the
            // object are already refused once the mask hides it.
            if (!bacnetStack.RemoveObject(dev, o.type, o.instance)) {
                LOG_INFO("BACnet object remove failed device:%u type:%u object:%u", dev, o.type, o.instance);
                ++failures;
                continue;
            }
            // Both flags go, because an object added again later needs its properties set again.
            registered[k] = configured[k] = false;
            changed = true;
        }
    }
    bacnetGatewayObjectsPending = failures != 0;
    // A failed pass may be repeated after five seconds.
    bacnetGatewayObjectsRetryMs = bacnet_monotonic_ms() + 5000;
    LOG_INFO("BACnet gateway objects %s device:%u mask:%u ready:%u wanted:%u failures:%u",
             bacnetGatewayObjectsPending ? "pending" : "ready", dev, mask, ready, wanted, failures);
    // Marked even if some rows failed, because the rows that did change already alter the set of
    // objects.
    if (changed) bacnet_export_mark_dirty();
    if (bacnetGatewayObjectsPending) return;
    // Reached only when every row is in place, so the applied mask never stands for a
    // half-finished set-up.
    bacnetAppliedDataBack = mask;
    // Announces the device again only when this pass completes one that had been pending and the
    // first I-Am has already gone out.
    if (wasPending && bacnet_initial_i_am_sent()) bacnet_schedule_i_am(2, 500);
}

bool bacnet_execute_group_edit(uint32_t* errorCode) { return run_edit(false, errorCode); }
bool bacnet_execute_scene_edit(uint32_t* errorCode) { return run_edit(true, errorCode); }

// Works on the list of devices waiting to become members: 1 puts a device on it, 2 takes one off,
// 3 empties it, and 4 adds all of them to the group or scene in the edit id.
bool bacnet_pending_action(uint32_t action, uint32_t device, bool scene, uint32_t* errorCode) {
    // Runs a step on the chosen edit state under the lock. The step must not lock stateMutex again
    // or call run_edit, which does.
    auto list = [&](auto f) {
        std::lock_guard<std::mutex> lock(stateMutex);
        return f(scene ? state.scene : state.group);
    };
    // Sets the error code and gives false, as refuse returns 0.
    auto no = [&] { return refuse(errorCode) != 0; };
    uint16_t t, ch, a;
    switch (action) {
        case 1:
            // Looked up before the state lock is taken, so the model lock is never waited for
            // while holding it.
            if (!virtual_device(device, &t, &ch, &a)) return no();
            return list([&](bacnet_edit_state_t& s) {
                // A device already on the list counts as success and is not entered twice. This
                // comes before the limit, so it holds on a full list too.
                for (uint32_t k = 0; k < s.pendingCount; ++k)
                    if (s.pending[k] == device) return true;
                if (s.pendingCount >= 64) return no();
                s.pending[s.pendingCount++] = device;
                return true;
            });
        case 2:
            return list([&](bacnet_edit_state_t& s) {
                for (uint32_t k = 0; k < s.pendingCount; ++k)
                    if (s.pending[k] == device) {
                        // Closes the gap and keeps the order. With 4 entries and k = 1, the 4 - 1
                        // - 1 = 2 entries behind it move up.
                        memmove(&s.pending[k], &s.pending[k + 1], (s.pendingCount - k - 1) * sizeof s.pending[0]);
                        --s.pendingCount;
                        return true;
                    }
                // Taking off a device that is not on the list is refused.
                return no();
            });
        case 3:
            return list([](bacnet_edit_state_t& s) {
                s.pendingCount = 0;
                return true;
            });
        case 4: {
            // The loop runs on a copy, because run_edit takes the lock itself and the state is
            // rewritten for each device.
            bacnet_edit_state_t s = list([](bacnet_edit_state_t& x) { return x; });
            if (!s.pendingCount) return no();
            for (uint32_t k = 0; k < s.pendingCount; ++k) {
                // run_edit reads its work from the state, so each device is placed there as an
                // add. Afterwards the edit action and device read as the last one tried.
                list([&](bacnet_edit_state_t& x) {
                    x.action = 1;
                    x.device = s.pending[k];
                    return true;
                });
                // A failure leaves the list as it was; members added before it stay added.
                if (!run_edit(scene, errorCode)) return false;
            }
            // Emptied only after every device was added, so a failed batch can be started again
            // with the same list.
            return list([](bacnet_edit_state_t& x) {
                x.pendingCount = 0;
                return true;
            });
        }
        default:
            return no();
    }
}

// ---- reads ----

bool bacnet_gateway_get_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float* value) {
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != AV || !ours(dev, type, obj)) return false;
    // One copy serves the whole read, so the lock is not held while the value is picked.
    const bacnet_gateway_state_t s = bacnet_gateway_state();
    // Ids up to 65535 and the 22-bit BACnet instances fit the 24 significant bits of a float, so
    // they read back exactly.
    double v = 0;
    switch (obj) {
        case GROUP_SELECT: v = s.groupSelected; break;
        case GROUP_LEVEL: v = s.groupLevel; break;
        case GROUP_CCT: v = s.groupCct; break;
        case SCENE_SELECT: v = s.sceneSelected; break;
        case INSTANCE_BASE: v = board_common_infor.bacnetInstanceBase; break;
        case GROUP_EDIT_ID: v = s.group.id; break;
        case GROUP_EDIT_DEVICE: v = s.group.device; break;
        case GROUP_EDIT_ACTION: v = s.group.action; break;
        case GROUP_EDIT_RESULT: v = s.group.result; break;
        case GROUP_BATCH: v = s.group.batchAction; break;
        case SCENE_EDIT_ID: v = s.scene.id; break;
        case SCENE_EDIT_DEVICE: v = s.scene.device; break;
        case SCENE_EDIT_ACTION: v = s.scene.action; break;
        case SCENE_EDIT_RESULT: v = s.scene.result; break;
        case SCENE_BATCH: v = s.scene.batchAction; break;
        default: return false;
    }
    *value = static_cast<float>(v);
    return true;
}

bool bacnet_gateway_get_enum(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value, bool useIndex) {
    const auto& c = bacnetConstants;
    // The group fault inputs are asked first. Their lookup returns false for other objects, which
    // then go on to the check below.
    if (!useIndex && (prop == c.PROPERTY_IDENTIFIER_PRESENT_VALUE || prop == c.PROPERTY_IDENTIFIER_RELIABILITY)) {
        uint32_t v = 0, r = 0;
        if (bacnet_group_fault_read(dev, type, obj, &v, &r)) {
            *value = prop == c.PROPERTY_IDENTIFIER_PRESENT_VALUE ? v : r;
            return true;
        }
    }
    // Scene Execute is a trigger without a state of its own, so it reads as 0.
    if (prop != c.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != BV || !ours(dev, type, obj)) return false;
    *value = obj == GROUP_ONOFF ? bacnet_gateway_state().groupOnOff : 0;
    return true;
}

bool bacnet_gateway_get_bits(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, bool* value, uint32_t* count,
                             uint32_t max, bool useIndex) {
    // Status_Flags has four bits, so a buffer with less space is refused. Only the fault inputs
    // answer here.
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_STATUS_FLAGS || useIndex || max < 4) return false;
    uint32_t v = 0, r = 0;
    if (!bacnet_group_fault_read(dev, type, obj, &v, &r)) return false;
    // The order is fixed by the standard: in-alarm, fault, overridden, out-of-service. An active
    // input is in alarm, and a reliability other than 0 sets fault; the last two stay false.
    value[0] = v != 0;
    value[1] = r != 0;
    value[2] = value[3] = false;
    *count = 4;
    return true;
}

bool bacnet_gateway_get_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, char* value, uint32_t* count,
                              uint32_t max, uint8_t* encoding) {
    const auto& c = bacnetConstants;
    const bool naming = prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME || prop == c.PROPERTY_IDENTIFIER_DESCRIPTION;
    // As with the enumerated reads, the fault inputs come first and an object that is not one of
    // them falls through.
    if (naming && bacnet_group_fault_text(dev, type, obj, prop == c.PROPERTY_IDENTIFIER_DESCRIPTION, value, count, max)) {
        *encoding = 0;
        return true;
    }
    const gateway_object_t* o = ours(dev, type, obj);
    if (!o) return false;
    // Name and description return the same text for these objects.
    if (naming) return put_text(o->name, value, count, max, encoding);
    if (prop != c.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != CSV) return false;
    const bacnet_gateway_state_t s = bacnet_gateway_state();
    // The list functions write a terminator after up to max characters, hence the extra byte.
    std::string text(static_cast<size_t>(max) + 1, '\0');
    uint32_t n = 0;
    switch (obj) {
        case GROUP_LIST:
            if (!bacnet_get_compact_group_list(text.data(), &n, max)) return false;
            break;
        case SCENE_LIST:
            if (!bacnet_get_compact_scene_list(text.data(), &n, max)) return false;
            break;
        case GROUP_EDIT_NAME: return put_text(s.group.name, value, count, max, encoding);
        case SCENE_EDIT_NAME: return put_text(s.scene.name, value, count, max, encoding);
        case GROUP_PENDING:
            if (!bacnet_pending_text(s.group.pending, s.group.pendingCount, text.data(), max)) return false;
            break;
        case SCENE_PENDING:
            if (!bacnet_pending_text(s.scene.pending, s.scene.pendingCount, text.data(), max)) return false;
            break;
        default: return false;
    }
    return put_text(text.c_str(), value, count, max, encoding);
}

// ---- writes ----

int bacnet_gateway_set_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float value, uint32_t* errorCode) {
    // -1 means that the write is not for these objects, so the caller can tell it from a refusal.
    // Past this line the answer is 0 or 1.
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != AV || dev != publicDatabase.mainDevice.instance)
        return -1;
    const gateway_object_t* o = ours(dev, type, obj);
    // The error code stays as the caller set it; only refuse and a failed edit change it.
    if (!o || !o->writable) return 0;
    auto store = [&](auto f) {
        std::lock_guard<std::mutex> lock(stateMutex);
        f(state);
    };
    // Converting a float outside the integer's range is undefined in C++, so such a value becomes
    // 0 here and is refused by the range check of its case.
    const uint32_t n = in_range(value, 0, 4294967295.0) ? static_cast<uint32_t>(value) : 0;
    switch (obj) {
        case GROUP_SELECT:
        case SCENE_SELECT:
            if (!in_range(value, 0, 65535)) return refuse(errorCode);
            // Only remembered: whether the group or scene exists is left to the control call that
            // uses it later.
            store([&](bacnet_gateway_state_t& s) { (obj == GROUP_SELECT ? s.groupSelected : s.sceneSelected) = n; });
            return 1;
        case GROUP_EDIT_ID:
        case SCENE_EDIT_ID:
            if (!in_range(value, 0, 65535)) return refuse(errorCode);
            store([&](bacnet_gateway_state_t& s) {
                bacnet_edit_state_t& e = obj == GROUP_EDIT_ID ? s.group : s.scene;
                e.id = n;
                // The old result belonged to another id, so it is cleared. Writing the device does
                // the same.
                e.result = RESULT_NONE;
            });
            return 1;
        case GROUP_EDIT_DEVICE:
        case SCENE_EDIT_DEVICE:
            if (!in_range(value, 0, BACNET_MAX_INSTANCE) || !whole(value)) return refuse(errorCode);
            store([&](bacnet_gateway_state_t& s) {
                bacnet_edit_state_t& e = obj == GROUP_EDIT_DEVICE ? s.group : s.scene;
                e.device = n;
                e.result = RESULT_NONE;
            });
            return 1;
        case GROUP_EDIT_ACTION:
        case SCENE_EDIT_ACTION:
            // Truncated like the ids: 2.5 runs action 2, while 0.9 and 3.5 are refused.
            if (!in_range(value, 1, 3)) return refuse(errorCode);
            store([&](bacnet_gateway_state_t& s) { (obj == GROUP_EDIT_ACTION ? s.group : s.scene).action = n; });
            // Writing the action starts the edit at once, so a client must write the id and
            // device, and the name if it matters, beforehand.
            return run_edit(obj == SCENE_EDIT_ACTION, errorCode) ? 1 : 0;
        case GROUP_BATCH:
        case SCENE_BATCH: {
            if (!in_range(value, 1, 4)) return refuse(errorCode);
            const bool scene = obj == SCENE_BATCH;
            uint32_t device = 0;
            // The action is stored even if it then fails. Actions 1 and 2 use the device last
            // written to the edit device object.
            store([&](bacnet_gateway_state_t& s) {
                (scene ? s.scene : s.group).batchAction = n;
                device = (scene ? s.scene : s.group).device;
            });
            return bacnet_pending_action(n, device, scene, errorCode) ? 1 : 0;
        }
        case GROUP_LEVEL:
        case GROUP_CCT: {
            const bool level = obj == GROUP_LEVEL;
            if (!in_range(value, 0, level ? 1000 : 10000)) return refuse(errorCode);
            uint8_t data[32] = {0};
            // The value goes in high byte first, the level at bytes 1 and 2, the colour
            // temperature at 3 and 4. A level of 750 is 0x02EE, so data[1] is 2 and data[2] is
            // 238.
            const int at = level ? 1 : 3;
            data[at] = static_cast<uint8_t>(n >> 8);
            data[at + 1] = static_cast<uint8_t>(n);
            const uint16_t group = static_cast<uint16_t>(bacnet_gateway_state().groupSelected);
            // Tells the control call which of the values in data to apply.
            const uint32_t mask = 1u << (level ? BIT_DPID_DIMMER : BIT_DPID_CCT);
            // Stored only when taken: a refused control leaves the last value readable.
            if (as_bacnet([&] { return group_device_control(group, mask, data, 0); }) < 0) return 0;
            store([&](bacnet_gateway_state_t& s) { (level ? s.groupLevel : s.groupCct) = value; });
            return 1;
        }
        case INSTANCE_BASE:
            // Starts at 1, so a base of 0 is refused, and so are fractions.
            if (!in_range(value, 1, BACNET_MAX_INSTANCE) || !whole(value)) return refuse(errorCode);
            if (!update_bacnet_start_instance(n)) return 0;
            LOG_INFO("[BACnetInstanceBase] updated:%u", n);
            return 1;
        default:
            return 0;
    }
}

int bacnet_gateway_set_binary(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t value,
                              uint32_t* errorCode) {
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != BV || dev != publicDatabase.mainDevice.instance)
        return -1;
    if (!ours(dev, type, obj)) return 0;
    if (value > 1) return refuse(errorCode);
    if (obj == SCENE_EXECUTE) {
        // Writing 0 to the trigger is accepted and does nothing, so a client may set it back after
        // running a scene.
        if (!value) return 1;
        const int scene = static_cast<int>(bacnet_gateway_state().sceneSelected);
        return as_bacnet([&] { return scene_device_control(scene, 0); }) >= 0 ? 1 : 0;
    }
    uint8_t data[32] = {0};
    data[0] = static_cast<uint8_t>(value);
    const uint16_t group = static_cast<uint16_t>(bacnet_gateway_state().groupSelected);
    // The on/off value goes in byte 0. The state is changed only after the model took the control,
    // so a refused write leaves the old value readable.
    if (as_bacnet([&] { return group_device_control(group, 1u << BIT_DPID_ONOFF, data, 0); }) < 0) return 0;
    std::lock_guard<std::mutex> lock(stateMutex);
    state.groupOnOff = value != 0;
    return 1;
}

int bacnet_gateway_set_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, const char* value,
                             uint32_t length, uint32_t* errorCode) {
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE || type != CSV || dev != publicDatabase.mainDevice.instance)
        return -1;
    const gateway_object_t* o = ours(dev, type, obj);
    if (!o || !o->writable) return 0;
    // 127 characters leave space for the terminator. A zero byte inside would cut the name short
    // once it is used as a C string, so it is refused.
    if (length > 127 || memchr(value, 0, length)) return refuse(errorCode);
    char name[128];
    memcpy(name, value, length);
    name[length] = 0;
    const bool scene = obj == SCENE_EDIT_NAME;
    uint32_t id;
    {
        // Only the id is taken under the lock, which is free again before the model is called. The
        // rename acts on this id at once, so the client must write the id first.
        std::lock_guard<std::mutex> lock(stateMutex);
        id = (scene ? state.scene : state.group).id;
    }
    // A name the file cannot take is refused: the edit name and the model stay as they were.
    const bool stored = scene ? update_scene_name_all_channels(static_cast<int>(id), name) == 0
                              : rename_group_stored(static_cast<int>(id), name) == 0;
    if (!stored) return refuse(errorCode);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bacnet_edit_state_t& e = scene ? state.scene : state.group;
        // Kept for later edits too: adding a member passes this name to the model.
        safe_str_copy(e.name, sizeof e.name, name);
    }
    // Outside the block above, because set_result takes the same lock.
    set_result(scene, RESULT_DONE);
    return 1;
}
