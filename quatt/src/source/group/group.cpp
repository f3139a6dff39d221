// Group model: members per channel, the DALI group allocator with its virtual groups, the
// membership frames to the gear, the look-ups of the other engines and the group replies.
#include "group/group.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "device/deviceDb.h"
#include "group/groupDb.h"
#include "mqttServer/mqtt_report.h"
#include "sensor/sensor.h"
#include "platform/owners.h"

// Two linked structures here share one recursive mutex: channel_group holds the group records with
// their members, and localChannelGroup holds, per channel, which group owns which of the 16 DALI
// groups. A stored change opens a group_change, alters the model and the database, queues frames
// to the gear and reports the DALI groups held, then commits. insertLocalGroup hands out DALI
// groups and keeps the losers as virtual entries; delete_channel_group gives a freed number to the
// largest of those. Start-up needs group_init first, then the loaded records and initLocalGroup
// calls, and initVirtualGroup last, since it looks at both.
group_public_t group_public;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint16_t kLastBusChannel = 4;  // channels above are radio nodes

// The channel's gear count: the registry's, or the stored count while the registry has none.
int channel_gear_count(uint16_t channel) {
    // This count decides whether a group is complete: a group whose member count equals it is
    // driven by broadcast and needs no DALI group.
    int n = get_channel_device_sum(channel);
    if (n <= 0) n = get_device_sum(channel);
    return n;
}

// Like the other find helpers this takes no lock. The caller holds the mutex for as long as it
// uses the returned pointer, because a removal frees the node.
channel_group_t* find_channel(uint16_t channel) {
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        if (c->channel == channel) return c;
    return nullptr;
}

// Accepts a null channel, so that the result of find_channel can be passed straight in.
group_t* find_record(const channel_group_t* c, int groupId) {
    for (group_t* g = c ? c->group : nullptr; g; g = g->next)
        if (g->group_id == groupId) return g;
    return nullptr;
}

group_t* find_record_on(uint16_t channel, int groupId) { return find_record(find_channel(channel), groupId); }

localChannelGroup_t* find_table(uint16_t channel) {
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
        if (t->channel == channel) return t;
    return nullptr;
}

localGroup_t* find_entry(localGroup_t* head, int groupId) {
    for (localGroup_t* e = head; e; e = e->next)
        if (e->group_id == groupId) return e;
    return nullptr;
}

// The new table goes to the tail and starts with an empty bitmap, so the 16 DALI groups of the
// channel all count as free. Null means the allocation failed and the list is unchanged.
localChannelGroup_t* append_table(uint16_t channel) {
    auto* t = new (std::nothrow) localChannelGroup_t{};
    if (!t) {
        LOG_INFO("[%s]--malloc error!", "addLocalChannelGroup");
        return nullptr;
    }
    t->channel = channel;
    localChannelGroup_t** p = &group_public.localChannelGroup;
    while (*p) p = &(*p)->next;
    *p = t;
    return t;
}

// Before the first entry whose gearSum is equal or greater: ascending, newest first among equals.
void insert_sorted(localGroup_t** head, localGroup_t* e) {
    // p points at the link and not at the node, so an insert at the head needs no special case.
    // With sums 2, 5, 7 a new 5 lands between 2 and the old 5.
    localGroup_t** p = head;
    while (*p && (*p)->gearSum < e->gearSum) p = &(*p)->next;
    e->next = *p;
    *p = e;
}

// Does not look for an entry with the same groupId; callers check or remove it first. It leaves
// daliGrpValid alone too, so the caller sets the matching bit. False means out of memory with the
// list unchanged.
bool insert_entry(localGroup_t** head, int groupId, uint8_t daliGroupId, uint8_t gearSum) {
    auto* e = new (std::nothrow) localGroup_t{};
    if (!e) {
        LOG_INFO("[%s]--malloc error!", "createLocalGropNode");
        return false;
    }
    e->group_id = groupId;
    e->daliGroupId = daliGroupId;
    e->gearSum = gearSum;
    insert_sorted(head, e);
    return true;
}

// Unlinks and frees the entry of groupId; false when there was none.
bool remove_entry(localGroup_t** head, int groupId) {
    // Frees the node, so a caller that still needs its DALI group or gearSum copies them before
    // the call.
    for (localGroup_t** p = head; *p; p = &(*p)->next) {
        if ((*p)->group_id != groupId) continue;
        localGroup_t* e = *p;
        *p = e->next;
        delete e;
        return true;
    }
    return false;
}

// Moves an entry to its place after its gearSum changed.
void resort_entry(localGroup_t** head, localGroup_t* e) {
    // The list must be in order again after a change of gearSum, because insertLocalGroup takes
    // its head as the smallest group. An entry that is not in this list is left alone.
    for (localGroup_t** p = head; *p; p = &(*p)->next) {
        if (*p != e) continue;
        *p = e->next;
        insert_sorted(head, e);
        return;
    }
}

// The old entry is removed first, so a repeated call replaces it with the new gearSum and does not
// leave a duplicate.
void insert_virtual(localChannelGroup_t* t, int groupId, uint8_t gearSum, int count) {
    remove_entry(&t->virtualGroup, groupId);
    insert_entry(&t->virtualGroup, groupId, gearSum == count ? DALI_GROUP_ALL_GEAR : DALI_GROUP_VIRTUAL, gearSum);
}

void free_members(g_device_t* m) {
    free_list(m);
}

void free_entries(localGroup_t* e) {
    free_list(e);
}

// Frees both structures with their nested lists. Each next pointer is read before its node is
// deleted, and null lists are accepted, which the failure path of copy_model relies on.
void free_model(channel_group_t* channels, localChannelGroup_t* tables) {
    for (channel_group_t* c = channels; c;) {
        for (group_t* g = c->group; g;) {
            group_t* n = g->next;
            free_members(g->g_device);
            delete g;
            g = n;
        }
        channel_group_t* n = c->next;
        delete c;
        c = n;
    }
    for (localChannelGroup_t* t = tables; t;) {
        free_entries(t->DaliGroup);
        free_entries(t->virtualGroup);
        localChannelGroup_t* n = t->next;
        delete t;
        t = n;
    }
}

// Deep copy of both structures, used to save the model before a change. On failure the partial
// copy is freed, both outputs are null and the result is false.
bool copy_model(const channel_group_t* channels, const localChannelGroup_t* tables, channel_group_t** channelsOut,
                localChannelGroup_t** tablesOut) {
    auto none = [](auto*) { return true; };
    *channelsOut = nullptr;
    *tablesOut = nullptr;
    bool ok = copy_nodes(channels, channelsOut, [&](channel_group_t* c) {
        const group_t* groups = c->group;
        // The copied node still points at the source's child list. It is cleared before the nested
        // copy, so that freeing a half-built copy cannot free the live model's groups or members.
        c->group = nullptr;
        return copy_nodes(groups, &c->group, [&](group_t* g) {
            const g_device_t* m = g->g_device;
            g->g_device = nullptr;
            return copy_nodes(m, &g->g_device, none);
        });
    });
    ok = ok && copy_nodes(tables, tablesOut, [&](localChannelGroup_t* t) {
        const localGroup_t* d = t->DaliGroup;
        const localGroup_t* v = t->virtualGroup;
        t->DaliGroup = t->virtualGroup = nullptr;
        return copy_nodes(d, &t->DaliGroup, none) && copy_nodes(v, &t->virtualGroup, none);
    });
    if (!ok) {
        free_model(*channelsOut, *tablesOut);
        *channelsOut = nullptr;
        *tablesOut = nullptr;
    }
    return ok;
}

// One configuration command (sent twice in one frame) on the transmit ring; 1 queued.
int config_frame(uint8_t channel, uint8_t address, uint8_t opcode) {
    DaliWriteFrame_t w{};
    w.cmdFlag = DALI_SEND_QUEUED;
    w.cmdHeader1 = 0xA3;
    w.cmdHeader2 = 0x3A;
    w.cmd = MCU_CMD_FORWARD_16;
    w.dataLength = 6;
    // The address and opcode pair stands twice because DALI gear acts on a configuration command
    // only when it receives it twice in quick succession.
    const uint8_t p[6] = {0, channel, address, opcode, address, opcode};
    memcpy(w.dataBuf, p, sizeof p);
    return dali_bus_cmd_send(w);
}

// ADD TO GROUP to one member: a bus frame on the DALI channels, the radio command above.
void program_member(uint16_t channel, uint16_t address, uint8_t daliGroupId) {
    // Radio nodes take the group number as a one-byte payload and leave here, so the address limit
    // of 63 below applies to bus channels alone.
    if (channel > kLastBusChannel) {
        _rf_frame_t rf{channel, static_cast<uint8_t>(address), 0x0108, 10};
        uint8_t v = daliGroupId;
        controlRfCmd(rf, &v, 1);
        return;
    }
    // DALI short addresses run from 0 to 63. A larger one would shift into the range of group or
    // broadcast addresses, so nothing is sent for it.
    if (address > 63) return;
    // A short address goes on the bus as 2 * address + 1, the low bit marking a command and not a
    // light level: address 5 becomes 11.
    add_group_frame(daliGroupId, static_cast<uint8_t>(channel), static_cast<uint8_t>(2 * address + 1));
}

// Bounded by the field size, so a field that is filled to its last byte without a terminator is
// still read correctly.
std::string text_of(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// dst must have room for 64 bytes: up to 63 characters and the terminator. A null name gives an
// empty string.
void copy_name(char* dst, const char* name) {
    dst[0] = 0;
    if (name) snprintf(dst, 64, "%.63s", name);
}

}  // namespace

// For callers that need several steps under one lock. The mutex is recursive, so the functions
// here can be called while it is held, but each lock needs its own unlock on the same thread.
void entry_lock_group() { group_public.mutex.lock(); }
void entry_unlock_group() { group_public.mutex.unlock(); }

// ---- set-up ----

void group_init() {
    // The lists are reset without being freed, so a model that already holds nodes has to go
    // through group_model_clear before this runs again.
    Lock lock(group_public.mutex);
    group_public.channelSum = 1;
    group_public.channel_group = nullptr;
    group_public.localChannelGroup = nullptr;
    // A four-bus board gets its tables for channels 0 to 3 up front. Tables for other channels are
    // appended when a group first needs one.
    if (board_common_infor.boardBusType == FOUR_BUS) {
        for (uint16_t ch = 0; ch < 4; ++ch) append_table(ch);
        group_public.channelSum = 4;
    }
}

void group_model_clear() {
    Lock lock(group_public.mutex);
    free_model(group_public.channel_group, group_public.localChannelGroup);
    group_public.channel_group = nullptr;
    group_public.localChannelGroup = nullptr;
}

// ---- stored changes ----

std::recursive_mutex& group_model::mutex() { return group_public.mutex; }
// The functions from here to drop take no lock themselves; the mutex is handed out by mutex()
// above.
sqlite3* group_model::db() { return sqlGrp; }
// Fills s with a copy that shares no nodes with the live model. When this returns false, both
// lists in s are null.
bool group_model::save(saved_t& s) {
    s.channelSum = group_public.channelSum;
    return copy_model(group_public.channel_group, group_public.localChannelGroup, &s.channel_group,
                      &s.localChannelGroup);
}
// Frees the live model and moves the saved lists in without copying. Pointers into the model taken
// before this call are invalid afterwards.
void group_model::restore(saved_t& s) {
    free_model(group_public.channel_group, group_public.localChannelGroup);
    group_public.channelSum = s.channelSum;
    group_public.channel_group = s.channel_group;
    group_public.localChannelGroup = s.localChannelGroup;
    // Ownership has moved to group_public. Without clearing these, a later drop of the same s
    // would free the live model.
    s.channel_group = nullptr;
    s.localChannelGroup = nullptr;
}
// Releases a saved copy that is no longer needed; harmless after restore, since the pointers are
// null by then.
void group_model::drop(saved_t& s) {
    free_model(s.channel_group, s.localChannelGroup);
    s.channel_group = nullptr;
    s.localChannelGroup = nullptr;
}
void group_model::not_stored() { LOG_INFO("group change not stored:%d", sqlGrp ? sqlite3_errcode(sqlGrp) : -1); }

// Puts one known DALI group assignment into the table without writing to the database or sending a
// frame. It takes no lock. A number or a group that is already present is ignored, so the first
// assignment wins.
void initLocalGroup(uint16_t channel, uint8_t daliGid, int groupId, uint8_t gearSum) {
    LOG_DEBUG("[%s]channel:%d, daliGroupId:%d,groupId:%d,gearSum:%d", "localChannelGroupInit", channel, daliGid,
              groupId, gearSum);
    // daliGrpValid has 16 bits, one per DALI group, so a number above 15 has no place in it.
    if (daliGid > 15) return;
    localChannelGroup_t* t = find_table(channel);
    if (!t) {
        t = append_table(channel);
        if (!t) return;
        LOG_DEBUG("new channel:%d, daliGrpValid:%04X", channel, t->daliGrpValid);
    }
    // One holder per DALI group and one DALI group per group.
    if ((t->daliGrpValid >> daliGid) & 1u || find_entry(t->DaliGroup, groupId)) return;
    if (!insert_entry(&t->DaliGroup, groupId, daliGid, gearSum)) return;
    // The bit and the list entry belong together: with 0x0001 in use, taking DALI group 3 gives
    // 0x0009.
    t->daliGrpValid = static_cast<uint16_t>(t->daliGrpValid | (1u << daliGid));
    LOG_DEBUG("cur daliGrpValid:%04X", t->daliGrpValid);
}

// Makes a virtual entry for each incomplete group without a DALI group, so that it can inherit a
// number later. Run before the DALI assignments are loaded, it would also list groups that hold
// one.
void initVirtualGroup() {
    for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
        localChannelGroup_t* t = find_table(c->channel);
        if (!t) continue;
        int count = channel_gear_count(c->channel);
        for (group_t* g = c->group; g; g = g->next) {
            // groupType 1 marks a complete group, which is reached by broadcast and does not wait
            // for a number.
            if (g->groupType == 1 || find_entry(t->DaliGroup, g->group_id)) continue;
            insert_virtual(t, g->group_id, g->gearSum, count);
        }
    }
}

// ---- membership ----

int insert_group_device(channel_group_t channel_group, group_t group, g_device_t device, uint8_t type) {
    // Changes the record lists only; the database, the DALI group and the frames are left to the
    // caller. The result is 0 on every path, also for a member already present and for a failed
    // allocation.
    Lock lock(group_public.mutex);
    const uint16_t channel = channel_group.channel;
    LOG_DEBUG("channel:%d", channel);
    const int count = channel_gear_count(channel);
    channel_group_t* c = find_channel(channel);
    if (!c) {
        c = new (std::nothrow) channel_group_t{};
        if (!c) {
            LOG_INFO("[%s]--malloc error!", "add_channel_group");
            return 0;
        }
        c->channel = channel;
        channel_group_t** p = &group_public.channel_group;
        while (*p) p = &(*p)->next;
        *p = c;
    }
    bool added = false;
    group_t* g = find_record(c, group.group_id);
    if (!g) {
        // The member is allocated before the group and nothing is linked until both exist, so a
        // failure of either leaves the channel's group list as it was.
        auto* m = new (std::nothrow) g_device_t{device.deviceType, device.address, device.channel, nullptr};
        g = m ? new (std::nothrow) group_t{} : nullptr;
        if (!g) {
            delete m;
            fprintf(stderr, "group_t pNew\n");
            return 0;
        }
        if (!c->group) LOG_INFO("group_add_judge head name:%s.....\n", group.groupName);
        g->group_id = group.group_id;
        g->xyFlag = group.xyFlag;
        copy_name(g->groupName, group.groupName);
        g->g_device = m;
        // A new group has one member and groupType 0. The comparison with the channel's gear count
        // is made only when a further member joins.
        g->gearSum = 1;
        group_t** p = &c->group;
        while (*p) p = &(*p)->next;
        *p = g;
        added = true;
    } else {
        // The loop runs on to the end even after a match, so that p is left at the tail link,
        // where a new member is appended. A member is the same when type, address and channel all
        // agree.
        g_device_t** p = &g->g_device;
        bool present = false;
        for (; *p; p = &(*p)->next)
            if ((*p)->deviceType == device.deviceType && (*p)->address == device.address &&
                (*p)->channel == device.channel)
                present = true;
        if (!present) {
            auto* m = new (std::nothrow) g_device_t{device.deviceType, device.address, device.channel, nullptr};
            if (!m) {
                LOG_INFO("[%s]--malloc error!", "g_device_add");
                return 0;
            }
            *p = m;
            added = true;
        }
        LOG_DEBUG("addFlag:%d cur gearsum:%d,in gearSum:%d", added ? 1 : 0, g->gearSum, count);
        if (added) {
            ++g->gearSum;
            // The group now covers the whole channel: with 8 gear on it, the eighth member sets
            // groupType to 1.
            if (g->gearSum == count) g->groupType = 1;
        }
    }
    // groupSum goes up for an added member as well as for a new group. Type 0 leaves it alone, and
    // so does a duplicate.
    if (type != 0 && added) ++c->groupSum;
    return 0;
}

// gearSum is the group's member count. result is both input and output: daliGrpFlag and
// daliGroupId may ask for a certain number, while handleType, daliGroupId and status report the
// outcome. Callers start from a zeroed result, because some paths return without writing
// handleType.
int insertLocalGroup(uint16_t channel, int groupId, uint8_t gearSum, localGroup_t* result) {
    if (!result) return 0;
    const int count = channel_gear_count(channel);
    LOG_DEBUG("channel:%d,gearSum:%d", channel, gearSum);
    Lock lock(group_public.mutex);
    const bool first = group_public.localChannelGroup == nullptr;
    localChannelGroup_t* t = find_table(channel);
    result->status = 0;
    // A group keeps the DALI group it holds: asking again must not use up another one. This
    // holds for a group its new members complete too, since group control still addresses it.
    if (localGroup_t* held = t ? find_entry(t->DaliGroup, groupId) : nullptr) {
        // The count may have changed since the number was given, so the entry is updated and moved
        // to its new place before the row is rewritten.
        held->gearSum = gearSum;
        resort_entry(&t->DaliGroup, held);
        remove_entry(&t->virtualGroup, groupId);
        result->handleType = LOCAL_GROUP_HANDLE_NEW;
        result->daliGroupId = held->daliGroupId;
        result->group_id = groupId;
        // Status 1 separates a kept number from a fresh one, as both report
        // LOCAL_GROUP_HANDLE_NEW. broadcast2Group uses it to avoid programming the members again.
        result->status = 1;
        update_daliGroupdb(channel, held->daliGroupId, groupId, gearSum);
        LOG_DEBUG("group:%d keeps dali grp:%d", groupId, held->daliGroupId);
        return 0;
    }
    // handleType is not written here, so a caller that passed a zeroed result sees that no number
    // was assigned. The test comes after the one for a held number, which a completed group keeps.
    if (gearSum == count) return 0;  // a complete group is driven by broadcast
    if (!t) {
        t = append_table(channel);
        if (!t) return 0;
        if (!first) LOG_DEBUG("[%s]-----ret:%d", "addLocalChannelGroup", 0);
    }
    // A prescribed DALI group is taken only when it is one of the 16 and free.
    if (result->daliGrpFlag == 1 && result->daliGroupId <= 15 && !((t->daliGrpValid >> result->daliGroupId) & 1u)) {
        // A prescribed number that is taken or above 15 does not fail; it falls through to the
        // normal allocation below. This branch sends no frame and leaves handleType as the caller
        // set it.
        const uint8_t g = result->daliGroupId;
        if (!insert_entry(&t->DaliGroup, groupId, g, gearSum)) return 0;
        t->daliGrpValid = static_cast<uint16_t>(t->daliGrpValid | (1u << g));
        remove_entry(&t->virtualGroup, groupId);
        LOG_DEBUG("[%s]-----ret:%d", "insertLocalGroup", 0);
        LOG_DEBUG("cur dali grp:%d,daliGrpValid:%04x", g, t->daliGrpValid);
        insert_daliGrp_db(channel, g, groupId, gearSum);
        return 0;
    }
    if (t->daliGrpValid == 0xFFFF) {
        // The list ascends by gearSum, so its head is the smallest holder and the one to give way.
        // The newcomer must be strictly larger: against a smallest holder of 3, a group of 3
        // becomes virtual and a group of 4 takes the number.
        localGroup_t* s = t->DaliGroup;
        if (!s || gearSum <= s->gearSum) {
            insert_virtual(t, groupId, gearSum, count);
            result->handleType = LOCAL_GROUP_HANDLE_VIRTUAL;
            result->daliGroupId = DALI_GROUP_VIRTUAL;
            result->group_id = groupId;
            LOG_DEBUG("dali group full, add virtual group:%d", groupId);
            return 0;
        }
        // These are copied because remove_entry frees s a few lines below.
        const uint8_t g = s->daliGroupId;
        const int oldId = s->group_id;
        const uint8_t oldSum = s->gearSum;
        remove_entry(&t->DaliGroup, oldId);
        delete_daliGroupdb(channel, oldId);
        // The displaced group waits as a virtual entry and can get a number back from
        // delete_channel_group. The bitmap stays 0xFFFF throughout, as the number only changes
        // hands.
        insert_virtual(t, oldId, oldSum, count);
        remove_entry(&t->virtualGroup, groupId);
        insert_entry(&t->DaliGroup, groupId, g, gearSum);
        // The displaced group's gear still hold this number. REPLACE tells the caller to remove it
        // from the whole channel before the new members are added; no frame is sent here.
        result->handleType = LOCAL_GROUP_HANDLE_REPLACE;
        result->daliGroupId = g;
        result->group_id = groupId;
        insert_daliGrp_db(channel, g, groupId, gearSum);
        LOG_DEBUG("replace dali group:%d with group:%d,dali:%d", oldId, groupId, g);
        return 0;
    }
    // Takes the lowest free number: a bitmap of 0x000B has bits 0, 1 and 3 set and gives 2. The
    // loop ends because a full bitmap was handled above.
    uint8_t g = 0;
    while ((t->daliGrpValid >> g) & 1u) ++g;
    if (!insert_entry(&t->DaliGroup, groupId, g, gearSum)) return 0;
    // A free number may still be held by gear (factory, an earlier installation): those gear
    // leave it before the members join, or the group would drive them too.
    if (channel <= kLastBusChannel) delete_group_frame(g, static_cast<uint8_t>(channel), 0xFF);
    // The bit is set only after the entry exists, so a failed allocation does not use up a number.
    t->daliGrpValid = static_cast<uint16_t>(t->daliGrpValid | (1u << g));
    remove_entry(&t->virtualGroup, groupId);
    result->handleType = LOCAL_GROUP_HANDLE_NEW;
    result->daliGroupId = g;
    result->group_id = groupId;
    if (first)
        LOG_DEBUG("head add dali grp :%d", g);
    else
        LOG_DEBUG("cur dali grp:%d", g);
    insert_daliGrp_db(channel, g, groupId, gearSum);
    return 0;
}

// Adds one member to a group in the model, the database and the gear. The result is 0 only when
// the final commit succeeds.
int configure_group_member(uint16_t groupId, const char* name, g_device_t device) {
    group_change change;
    if (!change.open()) return -1;
    group_t rec{};
    rec.group_id = groupId;
    copy_name(rec.groupName, name);
    channel_group_t c{};
    c.channel = device.channel;
    insert_group_device(c, rec, device, 1);
    insert_data_groupdb(device.channel, rec, device);
    int held = -1;
    {
        Lock lock(group_public.mutex);
        group_t* g = find_record_on(device.channel, groupId);
        localChannelGroup_t* t = find_table(device.channel);
        localGroup_t* e = t ? find_entry(t->DaliGroup, groupId) : nullptr;
        const int n = g ? g->gearSum : 0;
        // A group with a single member gets no DALI group, and one that already holds a number
        // skips this block. Example: the second member on a channel with 8 gear triggers the
        // allocation.
        if (n > 1 && !e) {
            localGroup_t r{};
            r.daliGroupId = DALI_GROUP_VIRTUAL;
            if (n != channel_gear_count(device.channel)) {
                LOG_DEBUG("channel:%d,gearSum:%d", device.channel, n);
                insertLocalGroup(device.channel, groupId, static_cast<uint8_t>(n), &r);
                // For a replaced number the clearing of the channel is done here, since
                // insertLocalGroup does it only for a free number. It must come before the members
                // are added, or it would remove them again.
                if (r.handleType == LOCAL_GROUP_HANDLE_REPLACE) delete_group_frame(r.daliGroupId, static_cast<uint8_t>(device.channel), 0xFF);
                // The earlier members joined while the group had no number, so the whole group is
                // programmed and not just the new device.
                if (r.handleType == LOCAL_GROUP_HANDLE_NEW || r.handleType == LOCAL_GROUP_HANDLE_REPLACE)
                    add_daliGrp_by_group_id(device.channel, groupId, r.daliGroupId);
            }
        }
        // Looked up again because insertLocalGroup may have created the table or the entry since
        // the first look.
        t = find_table(device.channel);
        e = t ? find_entry(t->DaliGroup, groupId) : nullptr;
        if (e) held = e->daliGroupId;
    }
    // Covers the member that joins a group which already held its number, a case the block above
    // skips.
    if (held >= 0 && held <= 15 && device.channel <= kLastBusChannel)
        program_member(device.channel, device.address, static_cast<uint8_t>(held));
    send_group_dali_group(groupId);
    return change.commit() ? 0 : -1;
}

// Takes one member out of the model, the database and, on a bus channel, the DALI group. It
// returns -1 when the change cannot be opened, the device is not in the group or the commit fails.
int remove_group_device(uint16_t groupId, g_device_t device) {
    group_change change;
    if (!change.open()) return -1;
    // The number is read from the table of the device's channel and kept, because the frame is
    // sent after the lock scope below has ended.
    int g = -1;
    bool found = false;
    {
        Lock lock(group_public.mutex);
        localChannelGroup_t* t = find_table(device.channel);
        localGroup_t* e = t ? find_entry(t->DaliGroup, groupId) : nullptr;
        if (e) g = e->daliGroupId;
        // The group may have a record on several channels, so they are searched until one contains
        // the device.
        for (channel_group_t* c = group_public.channel_group; c && !found; c = c->next) {
            group_t* r = find_record(c, groupId);
            if (!r) continue;
            if (!r->g_device) {
                printf("[%s]-->list is null\n", "delete_gDevice_list");
                continue;
            }
            for (g_device_t** p = &r->g_device; *p; p = &(*p)->next) {
                g_device_t* m = *p;
                if (m->deviceType != device.deviceType || m->address != device.address || m->channel != device.channel)
                    continue;
                *p = m->next;
                delete m;
                found = true;
                break;
            }
            if (!found) {
                LOG_INFO("no device deleted!\n");
                continue;
            }
            // Counted afresh from the remaining list. groupType is not changed here: a group that
            // was complete stays at 1 until broadcast2Group converts it.
            uint8_t n = 0;
            for (g_device_t* m = r->g_device; m; m = m->next) ++n;
            r->gearSum = n;
            localChannelGroup_t* tc = find_table(c->channel);
            if (localGroup_t* de = tc ? find_entry(tc->DaliGroup, groupId) : nullptr) {
                // The group keeps its DALI group even when few members are left; only its place in
                // the order changes, which can make it the next one to be replaced.
                de->gearSum = n;
                resort_entry(&tc->DaliGroup, de);
                update_daliGroupdb(c->channel, de->daliGroupId, groupId, n);
            }
            // The virtual entry follows as well, so that a freed DALI group goes to the largest group.
            if (localGroup_t* ve = tc ? find_entry(tc->virtualGroup, groupId) : nullptr) {
                ve->gearSum = n;
                resort_entry(&tc->virtualGroup, ve);
            }
        }
    }
    // Leaves before any frame is sent or row deleted, as the device was not a member.
    if (!found) return -1;
    // Addressed to the one gear and not to the channel, so that the other members stay in the DALI
    // group.
    if (g >= 0 && g <= 15 && device.channel <= kLastBusChannel && device.address <= 63)
        delete_group_frame(static_cast<uint8_t>(g), static_cast<uint8_t>(device.channel),
                           static_cast<uint8_t>(2 * device.address + 1));
    delete_groupdb(device.channel, groupId, device);
    send_group_dali_group(groupId);
    return change.commit() ? 0 : -1;
}

// Returns how many groups the device was removed from. It looks at the records of the device's own
// channel, and a failed removal is not counted but does not stop the rest.
int remove_member_from_all_groups(g_device_t device) {
    std::vector<int> ids;
    {
        // The ids are collected first because remove_group_device unlinks and frees members, which
        // must not happen while these lists are being walked.
        Lock lock(group_public.mutex);
        const channel_group_t* c = find_channel(device.channel);
        for (const group_t* g = c ? c->group : nullptr; g; g = g->next)
            for (const g_device_t* m = g->g_device; m; m = m->next)
                if (m->deviceType == device.deviceType && m->address == device.address && m->channel == device.channel) {
                    ids.push_back(g->group_id);
                    break;
                }
    }
    int n = 0;
    for (int id : ids)
        if (remove_group_device(static_cast<uint16_t>(id), device) == 0) ++n;
    return n;
}

// Follows a gear that got a new short address, in the model and the database. No frame is sent.
// The result is the number of memberships changed, and with 0 the database is not touched.
int group_move_member_address(uint16_t channel, uint16_t deviceType, uint16_t from, uint16_t to) {
    Lock lock(group_public.mutex);
    int n = 0;
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next)
            for (g_device_t* m = g->g_device; m; m = m->next)
                if (m->channel == channel && m->deviceType == deviceType && m->address == from) {
                    m->address = to;
                    ++n;
                }
    if (n) move_groupdb_member(channel, deviceType, from, to);
    return n;
}

// Removes the group from the allocator of each channel first and from the records afterwards. A
// freed DALI group is passed on at once. The result is 0 also for an unknown group.
int delete_channel_group(int groupId) {
    Lock lock(group_public.mutex);
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next) {
        int g = -1;
        for (localGroup_t* e = t->DaliGroup; e; e = e->next) {
            LOG_DEBUG("cur channel:%d,group id:%d", t->channel, e->group_id);
            if (e->group_id == groupId) {
                g = e->daliGroupId;
                break;
            }
        }
        if (g < 0) {
            LOG_DEBUG("daliGrpCurId:%d", -1);
            // Without a DALI group there is no number to free, so dropping the waiting entry is
            // enough for this channel.
            remove_entry(&t->virtualGroup, groupId);
            continue;
        }
        remove_entry(&t->DaliGroup, groupId);
        delete_daliGroupdb(t->channel, groupId);
        LOG_DEBUG("daliGrpCurId:%d", g);
        if (g > 15) continue;
        // Frees the number: 0x000B without DALI group 1 becomes 0x0009.
        t->daliGrpValid = static_cast<uint16_t>(t->daliGrpValid & ~(1u << g));
        // The old members leave by broadcast before the number is given on, or the heir would
        // drive them too.
        if (t->channel <= kLastBusChannel) delete_group_frame(static_cast<uint8_t>(g), static_cast<uint8_t>(t->channel), 0xFF);
        // Must come before the search for an heir, so that the deleted group cannot be chosen
        // itself.
        remove_entry(&t->virtualGroup, groupId);
        // The freed DALI group goes to the virtual group with the most members now (the last
        // one among equals), counted from its live record.
        const channel_group_t* c = find_channel(t->channel);
        // The list ascends by the stored gearSum, but that value can lag because
        // insert_group_device raises only the record's count. The whole list is therefore
        // searched: live counts of 3, 6 and 6 select the second 6.
        localGroup_t* best = nullptr;
        // Starts below zero so that a group with a count of 0 can still be chosen.
        int bestSum = -1;
        for (localGroup_t* v = t->virtualGroup; v; v = v->next) {
            const group_t* r = find_record(c, v->group_id);
            const int n = r ? r->gearSum : v->gearSum;
            if (n >= bestSum) {
                best = v;
                bestSum = n;
            }
        }
        // With nobody waiting, the number stays free and the next insertLocalGroup can take it.
        if (!best) continue;
        // Copied before remove_entry frees best.
        const int v = best->group_id;
        remove_entry(&t->virtualGroup, v);
        insert_entry(&t->DaliGroup, v, static_cast<uint8_t>(g), static_cast<uint8_t>(bestSum));
        insert_daliGrp_db(t->channel, static_cast<uint8_t>(g), v, static_cast<uint8_t>(bestSum));
        t->daliGrpValid = static_cast<uint16_t>(t->daliGrpValid | (1u << g));
        LOG_DEBUG("delete group%d,add group:%d,dali group%d", groupId, v, g);
        // Programs the heir's members from its record, after the broadcast removal above has been
        // queued.
        add_daliGrp_by_group_id(t->channel, v, static_cast<uint8_t>(g));
    }
    for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
        // A channel has at most one record per group, so the walk stops at the first match; the
        // channels after it are still visited.
        for (group_t** p = &c->group; *p; p = &(*p)->next) {
            if ((*p)->group_id != groupId) continue;
            group_t* r = *p;
            *p = r->next;
            free_members(r->g_device);
            delete r;
            break;
        }
    }
    return 0;
}

// The rows go first: if that fails, the model has not been touched and no frame has been sent.
int delete_group_stored(int groupId) {
    group_change change;
    if (!change.open() || delete_group_rows(groupId) != 0) return -1;
    delete_channel_group(groupId);
    send_group_dali_group(static_cast<uint16_t>(groupId));
    return change.commit() ? 0 : -1;
}

// As in delete_group_stored, the database comes first, so a failed write leaves the names in the
// model alone.
int rename_group_stored(int groupId, const char* name) {
    group_change change;
    if (!change.open() || update_groupdb_by_group_id(groupId, name) != 0) return -1;
    update_group_name(static_cast<uint16_t>(groupId), name);
    return change.commit() ? 0 : -1;
}

// A group has a record on each channel where it has members, and all of them carry the name. An
// unknown groupId also returns 0.
int update_group_name(uint16_t groupId, const char* name) {
    Lock lock(group_public.mutex);
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next)
            if (g->group_id == groupId) copy_name(g->groupName, name);
    return 0;
}

// Sends the number to the group's members on this channel, one command each. It changes neither
// the model nor the database, and a missing record simply sends nothing.
int add_daliGrp_by_group_id(uint16_t channel, int groupId, uint8_t daliGrpId) {
    Lock lock(group_public.mutex);
    const group_t* g = find_record_on(channel, groupId);
    for (const g_device_t* m = g ? g->g_device : nullptr; m; m = m->next) {
        LOG_INFO("devType:%04X", m->deviceType);
        LOG_INFO("address:%d", m->address);
        program_member(channel, m->address, daliGrpId);
    }
    return 0;
}

// The opcode carries the number: DALI group 3 gives 0x73. An address of 0xFF reaches all gear on
// the channel. Numbers above 15 are dropped, which also keeps the virtual marker off the bus.
void delete_group_frame(uint8_t daliGroupId, uint8_t channel, uint8_t address) {
    if (daliGroupId > 15) return;
    config_frame(channel, address, static_cast<uint8_t>(0x70 + daliGroupId));
}

// Counterpart of delete_group_frame: DALI group 3 gives 0x63. The result is -1 for a number above
// 15, else that of the transmit ring.
int add_group_frame(uint8_t daliGroupId, uint8_t channel, uint8_t address) {
    if (daliGroupId > 15) return -1;
    return config_frame(channel, address, static_cast<uint8_t>(0x60 + daliGroupId));
}

// Turns the channel's groups of type 1 into ordinary ones. Where the member count no longer equals
// the gear count, the group can no longer use broadcast and asks for a DALI group. The result is
// -1 only when there are no records at all.
int broadcast2Group(uint16_t channel) {
    Lock lock(group_public.mutex);
    if (!group_public.channel_group) {
        printf("[%s]-->group is null\n", "broadcast2Group");
        return -1;
    }
    channel_group_t* c = find_channel(channel);
    for (group_t* g = c ? c->group : nullptr; g; g = g->next) {
        LOG_DEBUG("group_id:%d,groupType:%d", g->group_id, g->groupType);
        if (g->groupType != 1) continue;
        const int n = channel_gear_count(channel);
        LOG_DEBUG("channel:%d,gearSum:%d", channel, n);
        localGroup_t r{};
        r.daliGroupId = DALI_GROUP_VIRTUAL;
        if (n != g->gearSum) insertLocalGroup(channel, g->group_id, g->gearSum, &r);
        LOG_DEBUG("group id:%d,daliGroupId:%d", g->group_id, r.daliGroupId);
        // Only a number that is new to this group needs frames. A kept one has status 1, and a
        // virtual outcome has no number to program.
        const bool assigned = (r.handleType == LOCAL_GROUP_HANDLE_NEW && r.status == 0) ||
                              r.handleType == LOCAL_GROUP_HANDLE_REPLACE;
        if (assigned) {
            if (r.handleType == LOCAL_GROUP_HANDLE_REPLACE)
                delete_group_frame(r.daliGroupId, static_cast<uint8_t>(channel), 0xFF);
            for (const g_device_t* m = g->g_device; m; m = m->next) {
                LOG_INFO("devType:%04X,address:%d", m->deviceType, m->address);
                program_member(channel, m->address, r.daliGroupId);
            }
        }
        // A group without members keeps its type and is looked at again on the next call.
        if (g->g_device) g->groupType = 0;
    }
    return 0;
}

// Reports each DALI group the group holds, one record per channel. A group that is virtual or
// complete without a number produces no report.
void send_group_dali_group(uint16_t groupId) {
    // Collected under the lock and sent after this function has released it.
    std::vector<std::pair<uint16_t, uint8_t>> held;
    {
        Lock lock(group_public.mutex);
        for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
            for (localGroup_t* e = t->DaliGroup; e; e = e->next) {
                LOG_DEBUG("cur channel:%d,group id:%d", t->channel, e->group_id);
                if (e->group_id == groupId && e->daliGroupId <= 15) held.emplace_back(t->channel, e->daliGroupId);
            }
    }
    for (const auto& [channel, g] : held) {
        // Group id and channel are sent high byte first. Group 300 on channel 2 with DALI group 5
        // gives 01 2C 00 02 05 64.
        const uint8_t rec[6] = {static_cast<uint8_t>(groupId >> 8), static_cast<uint8_t>(groupId),
                                static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), g, 0x64};
        mqttTxFrameWrite(rec, sizeof rec, 0);
    }
}

// ---- look-ups ----

int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum) {
    // Reverse look-up from a DALI group to the group that holds it, or -1. gearSum may be null and
    // is written only on a match.
    Lock lock(group_public.mutex);
    localChannelGroup_t* t = find_table(channel);
    for (localGroup_t* e = t ? t->DaliGroup : nullptr; e; e = e->next) {
        if (e->daliGroupId != daliGrpId) continue;
        if (gearSum) *gearSum = e->gearSum;
        return e->group_id;
    }
    return -1;
}

// A held number takes precedence over groupType 1, because a group that becomes complete keeps its
// DALI group. The result is -1 for an unknown group and for one that is only virtual.
int find_dali_group_of_group(uint16_t channel, int groupId) {
    Lock lock(group_public.mutex);
    localChannelGroup_t* t = find_table(channel);
    if (localGroup_t* e = t ? find_entry(t->DaliGroup, groupId) : nullptr) return e->daliGroupId;
    const group_t* g = find_record_on(channel, groupId);
    if (g && g->groupType == 1) return DALI_GROUP_ALL_GEAR;
    return -1;
}

namespace {

// The caller holds the mutex. Returns 1 for a member and -1 otherwise; both public versions below
// share it and differ only in how they take the lock.
int find_device_locked(const g_device_t& device, uint16_t groupId, uint16_t channel) {
    if (!group_public.channel_group) {
        printf("[%s]-->group is null\n", "find_device_from_group_locked");
        return -1;
    }
    const group_t* g = find_record_on(channel, groupId);
    for (const g_device_t* m = g ? g->g_device : nullptr; m; m = m->next)
        if (m->deviceType == device.deviceType && m->address == device.address && m->channel == device.channel)
            return 1;
    return -1;
}

}  // namespace

int findDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel) {
    Lock lock(group_public.mutex);
    return find_device_locked(device, groupId, channel);
}

// For callers that must not wait. A result of -2 means the mutex was busy and says nothing about
// membership, so it must not be treated like -1.
int tryFindDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel) {
    std::unique_lock<std::recursive_mutex> lock(group_public.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return -2;
    return find_device_locked(device, groupId, channel);
}

// Copies up to max members into out and returns how many. A result equal to max may mean that more
// exist.
int group_members_on_channel(uint16_t channel, int groupId, g_device_t* out, int max) {
    Lock lock(group_public.mutex);
    const group_t* g = find_record_on(channel, groupId);
    int n = 0;
    for (const g_device_t* m = g ? g->g_device : nullptr; m && n < max; m = m->next) {
        out[n] = *m;
        // Cleared so that the copy does not lead the caller into the live list, which may change
        // once the lock is released.
        out[n].next = nullptr;
        ++n;
    }
    return n;
}

// Binds the sensor to each member of the group on the sensor's own channel, with the given
// brightness. Any type other than 1 does nothing.
void set_group_device_beyond_automate(const sensor_t* sensor, uint16_t group_id, uint16_t brightness, uint8_t type) {
    if (!sensor || type != 1) return;
    Lock lock(group_public.mutex);
    const group_t* g = find_record_on(sensor->channel, group_id);
    for (const g_device_t* m = g ? g->g_device : nullptr; m; m = m->next) {
        bind_automate_t b{};
        b.address = sensor->address;
        b.channel = sensor->channel;
        b.devType = sensor->devType;
        b.instanceNo = sensor->instanceNo;
        snprintf(b.sn, sizeof b.sn, "%.16s", sensor->gwSn);
        b.brightness = brightness;
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = m->deviceType;
        d.mDevAddr = m->address;
        d.channel = m->channel;
        set_device_beyond_automate(d, b);
    }
}

// ---- replies ----

char* getGroupDeviceList(const char* msgid) {
    // Lists the groups per channel without their members. The text is allocated by cJSON and
    // belongs to the caller, who releases it with cJSON_free; null means it could not be built.
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", "getGroupRes");
    if (msgid) cJSON_AddStringToObject(root, "msgId", msgid);
    cJSON_AddStringToObject(root, "gwSn", text_of(board_common_infor.boardSn, sizeof board_common_infor.boardSn).c_str());
    cJSON* arr = cJSON_AddArrayToObject(root, "group");
    {
        Lock lock(group_public.mutex);
        for (channel_group_t* c = group_public.channel_group; c && arr; c = c->next) {
            LOG_DEBUG("channel:%d", c->channel);
            cJSON* ch = cJSON_CreateObject();
            if (!ch) break;
            cJSON_AddItemToArray(arr, ch);
            cJSON_AddNumberToObject(ch, "channel", c->channel);
            cJSON* data = cJSON_AddArrayToObject(ch, "data");
            localChannelGroup_t* t = find_table(c->channel);
            for (group_t* g = c->group; g && data; g = g->next) {
                printf("%s--> group id :%d\n", "getGroupDeviceList", g->group_id);
                cJSON* o = cJSON_CreateObject();
                if (!o) break;
                cJSON_AddItemToArray(data, o);
                cJSON_AddNumberToObject(o, "groupId", g->group_id);
                cJSON_AddStringToObject(o, "name", text_of(g->groupName, sizeof g->groupName).c_str());
                // The field is left out when the group holds no DALI group, so a reader must treat
                // it as optional.
                if (localGroup_t* e = t ? find_entry(t->DaliGroup, g->group_id) : nullptr)
                    cJSON_AddNumberToObject(o, "daliGroupId", e->daliGroupId);
            }
        }
    }
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    return out;
}

// Sends the group's members from all channels; the channel argument is only echoed in the reply.
// An unknown group still gets a reply, with an empty name and no data. The result is -1 when
// memory runs out.
int readGroupDevice(uint16_t channel, int groupId, int client, const char* msgid, uint8_t type) {
    struct copy_t {
        std::string name;
        std::vector<g_device_t> members;
    };
    // The members are copied by value under the lock, so that building and sending the reply does
    // not hold up other users of the model.
    std::vector<copy_t> copies;
    try {
        Lock lock(group_public.mutex);
        for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
            for (group_t* g = c->group; g; g = g->next) {
                LOG_DEBUG("[%s]-------in group id:%d, cur group_id:%d", "readGroupDevice", groupId, g->group_id);
                if (g->group_id != groupId) continue;
                copy_t cp;
                cp.name = text_of(g->groupName, sizeof g->groupName);
                for (g_device_t* m = g->g_device; m; m = m->next) cp.members.push_back(*m);
                copies.push_back(std::move(cp));
                // Ends the walk of this channel only, as the group may also have a record on the
                // next one.
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    LOG_DEBUG("[%s]-------end !!!", "readGroupDevice");
    cJSON* root = cJSON_CreateObject();
    if (!root) return -1;
    cJSON_AddStringToObject(root, "cmd", "readGroupRes");
    cJSON_AddStringToObject(root, "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(root, "gwSn", text_of(board_common_infor.boardSn, sizeof board_common_infor.boardSn).c_str());
    cJSON_AddNumberToObject(root, "channel", channel);
    cJSON_AddNumberToObject(root, "groupId", groupId);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    std::string name;
    for (const copy_t& cp : copies) {
        // The reply has a single name, so the first record with a non-empty one supplies it.
        if (name.empty()) name = cp.name;
        for (const g_device_t& m : cp.members) {
            cJSON* o = cJSON_CreateObject();
            if (!o || !data) break;
            cJSON_AddItemToArray(data, o);
            char t[8];
            // Four hex digits with leading zeros: type 6 is sent as "0006".
            snprintf(t, sizeof t, "%04X", m.deviceType);
            cJSON_AddStringToObject(o, "devType", t);
            cJSON_AddNumberToObject(o, "channel", m.channel);
            cJSON_AddNumberToObject(o, "address", m.address);
        }
    }
    cJSON_AddStringToObject(root, "name", name.c_str());
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    if (!out) return -1;
    sendMQTTdata(client, out, static_cast<int>(strlen(out)), type);
    cJSON_free(out);
    return 0;
}

void show_group_device_list() {
    Lock lock(group_public.mutex);
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next)
            LOG_DEBUG("[%s]channel:%d,group id:%d,groupType:%d,groupName:%s", "show_group_device_list", c->channel,
                      g->group_id, g->groupType, g->groupName);
}

// Entries appear in list order, so the first DALI entry of a channel is the one that would be
// replaced next.
void show_local_group_list() {
    Lock lock(group_public.mutex);
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next) {
        for (localGroup_t* e = t->DaliGroup; e; e = e->next)
            LOG_DEBUG("[%s]---channel:%d,group_id:%d,dali gid:%d,gearSum:%d", "show_local_group_list", t->channel,
                      e->group_id, e->daliGroupId, e->gearSum);
        for (localGroup_t* e = t->virtualGroup; e; e = e->next)
            LOG_DEBUG("channel:%d,virtual group_id:%d,gearSum:%d", t->channel, e->group_id, e->gearSum);
    }
}
