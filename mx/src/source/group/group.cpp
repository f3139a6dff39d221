// Group model of the single-bus program: both views, the DALI group allocator, membership and
// removal frames, the group report record and the lookups the registry and the engines use.
#include "group/group.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "device/device_report.h"
#include "group/groupDb.h"
#include "platform/db.h"
#include "platform/effect_hold.h"
#include "platform/text.h"
#include "sensor/sensor.h"

// Keeps the groups of the bus in two views under one re-entrant lock: the groups with their
// members per channel, and per channel the DALI numbers in use beside the groups that must do
// without one. insert_group_device fills the first view and insertLocalGroup the second;
// delete_channel_group undoes both and hands a freed number to a waiting group. Each change of a
// number also reaches the lock-free owner table of channel 0 and, outside the start-up load, the
// group database. Membership blocks are collected in one batch and leave as a single frame when
// the batch is flushed, while removals are sent directly.
group_public_t group_public;

namespace {

constexpr size_t kBatchSize = 1500;

// Owner of each DALI group of channel 0 (group id, or -1) and its member count, readable by the
// reply decoder without the group lock.
std::atomic<int> g_owner[16];
// Holds a value of use only while the g_owner entry of the same number is not negative;
// findLocalGrpByDaliGrp leaves the caller's count alone otherwise.
std::atomic<uint8_t> g_owner_sum[16];

// len counts bytes and count counts DALI pairs of two bytes, so three member blocks give len 24
// and count 12.
struct membership_batch_t {
    uint8_t data[kBatchSize];
    uint16_t len = 0;
    uint16_t count = 0;
};
membership_batch_t g_batch;  // used under the group lock only

// The pointer stays good while the lock is held and the entry is not erased: the channels are in a
// std::list, so adding another channel does not move this one.
channel_group_t* find_channel(uint16_t channel) {
    for (auto& c : group_public.channel_group)
        if (c.channel == channel) return &c;
    return nullptr;
}

localChannelGroup_t* find_local(uint16_t channel) {
    for (auto& c : group_public.localChannelGroup)
        if (c.channel == channel) return &c;
    return nullptr;
}

group_t* find_group(uint16_t channel, int groupId) {
    channel_group_t* c = find_channel(channel);
    if (!c) return nullptr;
    for (auto& g : c->group)
        if (g.group_id == groupId) return &g;
    return nullptr;
}

// Only channel 0 has a mirror; a change on another channel passes through without effect. The
// count is stored before the id, so a reader that loads the new id first and the count second
// cannot pair that id with the count from before it.
void set_owner(uint16_t channel, uint8_t dali, int groupId, uint8_t sum) {
    if (channel != 0 || dali > 15) return;
    g_owner_sum[dali].store(sum);
    g_owner[dali].store(groupId);
}

// Sorted insertion: before the first slot whose deviceSum is greater than or equal.
void insert_sorted(std::list<localGroup_t>& l, const localGroup_t& s) {
    // With counts 2, 4, 4 a new 4 lands right after the 2. The front is therefore the smallest
    // group, the one insertLocalGroup displaces, and the back the largest, the one
    // delete_channel_group promotes.
    auto it = l.begin();
    while (it != l.end() && it->deviceSum < s.deviceSum) ++it;
    l.insert(it, s);
}

localGroup_t make_slot(int groupId, uint8_t deviceSum, uint8_t dali) {
    localGroup_t s;
    s.group_id = groupId;
    s.deviceSum = deviceSum;
    s.daliGroupId = dali;
    return s;
}

// Takes out the first slot of the group and returns false when there is none. The slot is copied
// to out before the erase, since the iterator is dead afterwards.
bool remove_slot(std::list<localGroup_t>& l, int groupId, localGroup_t* out = nullptr) {
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->group_id == groupId) {
            if (out) *out = *it;
            l.erase(it);
            return true;
        }
    return false;
}

// Records the ownership in four places that have to agree: the sorted list, the bit mask, the
// lock-free table and the database row. delete_channel_group clears the same four. For number 3 a
// mask of 0x0007 becomes 0x000F.
void add_dali_slot(localChannelGroup_t& lc, int groupId, uint8_t deviceSum, uint8_t n) {
    insert_sorted(lc.DaliGroup, make_slot(groupId, deviceSum, n));
    lc.daliGrpValid = static_cast<uint16_t>(lc.daliGrpValid | 1u << n);
    set_owner(lc.channel, n, groupId, deviceSum);
    insert_daliGrp_db(lc.channel, n, groupId, deviceSum);
}

// A group with this many members covers the whole bus and needs no DALI number.
uint16_t gear_sum() { return device_public.gearSum; }

// Queues one join block per member, then flushes. A group too large for one batch goes out as
// several frames, because group_package flushes by itself when the next block does not fit. The
// caller must hold the group lock, which guards the batch.
void send_members(const group_t& g, uint8_t dali) {
    for (const auto& m : g.g_device) {
        LOG_DEBUG("devType:%04X", m.deviceType);
        LOG_DEBUG("address:%d", m.address);
        uint8_t b[8];
        group_member_block(static_cast<uint8_t>(m.address), dali, b);
        group_package(b, 8, 4, 0x0903, 1);
    }
    group_package(nullptr, 0, 0, 0x0903, 0);
}

}  // namespace

void group_send_pairs(uint16_t cmd, const uint8_t* pairs, uint16_t len, uint16_t count, uint16_t cmdSum,
                      uint8_t cmdType) {
    // The two extra bytes are for the pair count that stands before the pairs.
    uint8_t frame[kBatchSize + 2 + MCU_FRAME_OVERHEAD];
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, cmd, count, pairs, len, frame, sizeof frame);
    // A length of 0 means nothing was packed; the frame is dropped without a report to the caller.
    if (!n) return;
    // Type 1, the default, takes the DALI send queue; any other type is written to the UART path
    // with the type passed along.
    if (cmdType == 1) dali_send_queued(frame, static_cast<uint16_t>(n), cmdSum);
    else uartTxFrameWrite(frame, static_cast<uint16_t>(n), cmdSum, cmdType);
}

void group_member_block(uint8_t address, uint8_t daliGroup, uint8_t out[8]) {
    // A DALI command to a single gear carries the 6-bit short address shifted left with the lowest
    // bit set: address 5 gives 0x0B. With DALI group 3 the block is 0B 63 0B 63 0B C0 0B C1. The
    // join stands twice because DALI gear carry out a configuration command only when it is
    // received twice in quick succession.
    const uint8_t c = static_cast<uint8_t>((address & 0x3F) * 2 + 1);
    const uint8_t op = static_cast<uint8_t>(0x60 + (daliGroup & 0x0F));
    const uint8_t b[8] = {c, op, c, op, c, 0xC0, c, 0xC1};
    std::memcpy(out, b, 8);
}

// Needs the group lock, since the batch is shared by all callers. cmdNo is the number of pairs in
// the block, 4 for the 8 bytes of a member. The unnamed fourth parameter has no effect: a flush
// goes out as command 0x0903.
void group_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmdNo, uint16_t, uint8_t flag) {
    LOG_DEBUG("[%s]---------flag:%d,len:%d", "group_package", flag, len);
    if (flag) {
        if (!dataBuf || len == 0) return;
        // A batch never grows past its buffer: what is collected goes out first.
        if (g_batch.len + len > kBatchSize - MCU_FRAME_OVERHEAD - 2) group_package(nullptr, 0, 0, 0x0903, 0);
        // Checked after the flush, so it concerns a block that would not fit even an empty batch;
        // such a block is dropped whole.
        if (len > kBatchSize - MCU_FRAME_OVERHEAD - 2) return;
        std::memcpy(g_batch.data + g_batch.len, dataBuf, len);
        g_batch.len = static_cast<uint16_t>(g_batch.len + len);
        g_batch.count = static_cast<uint16_t>(g_batch.count + cmdNo);
        return;
    }
    // Flushing an empty batch sends nothing, so a caller may flush without knowing whether
    // anything was collected.
    if (g_batch.len == 0) return;
    LOG_DEBUG("cmdNumber:%d", g_batch.count);
    group_send_pairs(0x0903, g_batch.data, g_batch.len, g_batch.count, g_batch.count);
    g_batch.len = 0;
    g_batch.count = 0;
}

std::recursive_mutex& group_model::mutex() { return group_public.mutex; }
sqlite3* group_model::db() { return sqlGrp; }
// Copies both views and the owner table; the pending batch is not part of the copy, which is why
// restore empties it. Runs with the group lock held by the change.
bool group_model::save(saved_t& s) {
    s.channelSum = group_public.channelSum;
    s.channels = group_public.channel_group;
    s.tables = group_public.localChannelGroup;
    for (int i = 0; i < 16; ++i) {
        s.owner[i] = g_owner[i].load();
        s.ownerSum[i] = g_owner_sum[i].load();
    }
    return true;
}
// Swapping avoids a second copy: the rejected lists end up in s and are released with it. Pointers
// into the lists taken during the failed change must not be used after this.
void group_model::restore(saved_t& s) {
    group_public.channelSum = s.channelSum;
    group_public.channel_group.swap(s.channels);
    group_public.localChannelGroup.swap(s.tables);
    for (int i = 0; i < 16; ++i) {
        g_owner_sum[i].store(s.ownerSum[i]);
        g_owner[i].store(s.owner[i]);
    }
    // What a failed change collected for the gear is not sent by a later one.
    g_batch.len = g_batch.count = 0;
}
// Logs the SQLite error code of the connection, or -1 when no database is open.
void group_model::not_stored() { LOG_INFO("group change not stored:%d", sqlGrp ? sqlite3_errcode(sqlGrp) : -1); }

// Empties the model in memory only; database rows and gear keep what they have.
void group_init() {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    group_public.channel_group.clear();
    group_public.localChannelGroup.clear();
    group_public.channelSum = 0;
    for (int i = 0; i < 16; ++i) {
        // Group id 0 counts as an owner, so a zeroed entry would name group 0; -1 has to be in
        // place before the first lookup.
        g_owner[i].store(-1);
        g_owner_sum[i].store(0);
    }
}

// Adds one member and creates its channel and group on the way when they are missing. Only the
// channel number is read from channel_group, and only id, name and xyFlag from group; an existing
// group keeps its name. A type other than 0 also stores the member, while type 0 changes the model
// alone. The return value is 0 in every case, also for a member already present.
int insert_group_device(channel_group_t channel_group, const group_t& group, g_device_t device, uint8_t type) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    channel_group_t* c = find_channel(channel_group.channel);
    if (!c) {
        channel_group_t n;
        n.channel = channel_group.channel;
        if (group_public.channel_group.empty()) LOG_DEBUG("head channel :%d", n.channel);
        group_public.channel_group.push_back(n);
        c = &group_public.channel_group.back();
        ++group_public.channelSum;
        LOG_DEBUG("channel_num:%d", group_public.channelSum);
    }
    group_t* g = nullptr;
    bool created = false;
    for (auto& x : c->group)
        if (x.group_id == group.group_id) g = &x;
    if (!g) {
        group_t n;
        n.group_id = group.group_id;
        safe_str_copy(n.groupName, sizeof n.groupName, group.groupName);
        n.xyFlag = group.xyFlag;
        LOG_DEBUG(c->group.empty() ? "group_add_judge head name:%s.....\n" : "group add new node .....%s", n.groupName);
        c->group.push_back(n);
        g = &c->group.back();
        created = true;
    }
    bool added = true;
    // A member is identified by type, address and channel together; a repeat adds no entry, raises
    // no count and writes no row.
    for (const auto& m : g->g_device)
        if (m.deviceType == device.deviceType && m.address == device.address && m.channel == device.channel)
            added = false;
    if (added) {
        LOG_DEBUG(g->g_device.empty() ? "g_device_add head type:%04X,channe:%d,addr:%d"
                                      : "new device node type:%04X,channe:%d,addr:%d",
                  device.deviceType, device.channel, device.address);
        g->g_device.push_back(device);
        ++g->deviceSum;
        // Marks a group that has grown to the whole bus for broadcast. It must have existed before
        // this call and be either the last of its channel or have at least 10 members. With 3
        // gear, the third member of the channel's last group sets the mark.
        if (!created && g->deviceSum == gear_sum() && (&c->group.back() == g || g->deviceSum >= 10)) g->groupType = 1;
    }
    LOG_DEBUG("addFlag:%d", added ? 1 : 0);
    if (added && type != 0) {
        insert_data_groupdb(channel_group.channel, *g, device);
        // Counts the members stored with a nonzero type, not the groups of the channel.
        ++c->groupSum;
    }
    return 0;
}

namespace {

// A free number may still be held by gear (factory, an earlier installation): those gear leave
// it before the members join, or the group would drive them too.
void clear_stale_number(uint8_t daliGroupId) { delete_group_frame(daliGroupId, 1, 0xFF); }

}  // namespace

// Finds a DALI number for a group: its own if it has one, else the one the request dictates, else
// the lowest free one, else that of the smallest owner if this group is larger. Returns 0 without
// touching anything for a null request or a group covering the whole bus. A return of 1 does not
// promise a number: a group that ends up virtual leaves handleType as the caller passed it, so
// callers test handleType.
int insertLocalGroup(uint16_t channel, int groupId, uint8_t deviceSum, localGroup_t* request) {
    if (!request) return 0;
    if (deviceSum == gear_sum()) return 0;
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    localChannelGroup_t* lc = find_local(channel);
    if (!lc) {
        localChannelGroup_t n;
        n.channel = channel;
        group_public.localChannelGroup.push_back(n);
        lc = &group_public.localChannelGroup.back();
        const uint8_t dali = request->daliGrpFlag == 1 ? static_cast<uint8_t>(request->daliGroupId & 0x0F) : 0;
        // A number dictated by the caller is taken as it is, without the broadcast removal.
        if (request->daliGrpFlag != 1) clear_stale_number(dali);
        add_dali_slot(*lc, groupId, deviceSum, dali);
        LOG_DEBUG("head add dali grp :%d", dali);
        request->group_id = groupId;
        request->daliGroupId = dali;
        request->handleType = ADD_DALI_GRP;
    } else {
        // A group that already owns a DALI group keeps it (its new members join it); a virtual
        // slot of the group is given up for the new allocation.
        for (const auto& s : lc->DaliGroup)
            if (s.group_id == groupId) {
                request->group_id = groupId;
                request->daliGroupId = s.daliGroupId;
                request->handleType = ADD_DALI_GRP;
                LOG_DEBUG("[%s]--groupid:%d,daliGrpid:%d", "insertLocalGroup", groupId, s.daliGroupId);
                return 1;
            }
        // Without this a group that gains a number would stay in the waiting list too and could
        // later be promoted to a second one.
        remove_slot(lc->virtualGroup, groupId);
        if (request->daliGrpFlag == 1) {
            const uint8_t dali = static_cast<uint8_t>(request->daliGroupId & 0x0F);
            add_dali_slot(*lc, groupId, deviceSum, dali);
            LOG_DEBUG("cur dali grp:%d,daliGrpValid:%04x", dali, lc->daliGrpValid);
        } else if (lc->daliGrpValid != 0xFFFF) {
            // Finds the lowest clear bit: a mask of 0x000B gives number 2. The test for 0xFFFF
            // above guarantees that the loop ends.
            uint8_t n = 0;
            while ((lc->daliGrpValid >> n) & 1) ++n;
            clear_stale_number(n);
            add_dali_slot(*lc, groupId, deviceSum, n);
            request->group_id = groupId;
            request->daliGroupId = n;
            request->handleType = ADD_DALI_GRP;
            LOG_DEBUG("cur dali grp:%d", n);
        } else {
            localGroup_t& s = lc->DaliGroup.front();
            // All 16 numbers are taken and the front is the smallest owner. On a tie the owner
            // stays: with a smallest count of 2, a new group of 2 waits as virtual, while one of 5
            // takes the number over.
            if (s.deviceSum >= deviceSum) {
                insert_sorted(lc->virtualGroup,
                              make_slot(groupId, deviceSum, deviceSum == gear_sum() ? DALI_GROUP_ALL_GEAR : DALI_GROUP_VIRTUAL));
            } else {
                // A copy, because s refers to the list element that pop_front destroys below,
                // while its id and number are still needed.
                const localGroup_t old = s;
                remove_slot(lc->virtualGroup, old.group_id);
                insert_sorted(lc->virtualGroup, make_slot(old.group_id, old.deviceSum, DALI_GROUP_VIRTUAL));
                lc->DaliGroup.pop_front();
                LOG_DEBUG("[%s] delete group id :%d", "addLocalChannelGroup", old.group_id);
                delete_daliGroupdb(channel, old.group_id);
                // The group that lost the number is told so, as a deleted one would be.
                send_group_dali_group(static_cast<uint16_t>(old.group_id), DALI_GROUP_ALL_GEAR,
                                      static_cast<uint8_t>(channel));
                add_dali_slot(*lc, groupId, deviceSum, old.daliGroupId);
                request->group_id = groupId;
                request->daliGroupId = old.daliGroupId;
                // Tells the caller that gear of the displaced group still hold the number. No
                // removal frame is sent here; the caller sends it before the new members join, as
                // broadcast2Group does.
                request->handleType = ADD_DELETE_DALI_GRP;
            }
        }
    }
    LOG_DEBUG("[%s]--groupid:%d,daliGrpid:%d", "insertLocalGroup", groupId, request->daliGroupId);
    return 1;
}

// Puts a known assignment into the tables without writing a database row or sending a frame,
// unlike add_dali_slot. Numbers above 15 are ignored. It takes no lock itself.
void initLocalGroup(uint16_t channel, uint8_t daliGid, int groupId, uint8_t deviceSum) {
    if (daliGid > 15) return;
    localChannelGroup_t* lc = find_local(channel);
    if (!lc) {
        localChannelGroup_t n;
        n.channel = channel;
        group_public.localChannelGroup.push_back(n);
        lc = &group_public.localChannelGroup.back();
    }
    insert_sorted(lc->DaliGroup, make_slot(groupId, deviceSum, daliGid));
    lc->daliGrpValid = static_cast<uint16_t>(lc->daliGrpValid | 1u << daliGid);
    set_owner(channel, daliGid, groupId, deviceSum);
    LOG_DEBUG("[%s] daliGroupId:%d,deviceSum:%d", "add_dali_group_init", daliGid, deviceSum);
}

// Gives every group that owns no number a place in the waiting list. The assignments must be
// loaded through initLocalGroup first, or owners would be listed as waiting too. It suits freshly
// built tables only: a second run would list the same groups twice. Groups marked for broadcast
// are left out.
void initVirtualGroup() {
    for (auto& c : group_public.channel_group) {
        localChannelGroup_t* lc = find_local(c.channel);
        if (!lc) {
            localChannelGroup_t n;
            n.channel = c.channel;
            group_public.localChannelGroup.push_back(n);
            lc = &group_public.localChannelGroup.back();
        }
        for (const auto& g : c.group) {
            if (g.groupType == 1) continue;
            bool owns = false;
            for (const auto& s : lc->DaliGroup) owns = owns || s.group_id == g.group_id;
            if (!owns) insert_sorted(lc->virtualGroup, make_slot(g.group_id, g.deviceSum, DALI_GROUP_VIRTUAL));
        }
    }
}

// Releases the group's DALI number, passes it to the largest waiting group, then removes the group
// and its members from the model and the database. A null request behaves like an empty one. With
// daliGrpFlag 1 a group that owns a number only gives it up: the call returns before the promotion
// and before the group itself is touched.
int delete_channel_group(uint16_t channel, int groupId, localGroup_t* request) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    localGroup_t dummy;
    if (!request) request = &dummy;
    int promoted = -1, released = -1;
    localChannelGroup_t* lc = find_local(channel);
    localGroup_t s;
    if (lc && remove_slot(lc->DaliGroup, groupId, &s)) {
        const uint8_t n = s.daliGroupId;
        LOG_DEBUG("delete groupId:%d", groupId);
        LOG_DEBUG("delete dali group id:%d", n);
        if (n < 16) {
            lc->daliGrpValid = static_cast<uint16_t>(lc->daliGrpValid & ~(1u << n));
            set_owner(channel, n, -1, 0);
            send_group_dali_group(static_cast<uint16_t>(groupId), DALI_GROUP_ALL_GEAR, static_cast<uint8_t>(channel));
        }
        delete_daliGroupdb(channel, groupId);
        // Queued before the joins at the end of this method, so the old members leave the number
        // before the promoted group takes it. In the other order the broadcast removal would throw
        // the new members out again.
        delete_group_frame(n, 1, 0xFF);
        if (request->daliGrpFlag != 1) {
            released = n;
            LOG_DEBUG("daliGrpCurId:%d", n);
            request->handleType = DELET_DALI_GRP;
            request->daliGroupId = n;
            request->group_id = -1;
            if (!lc->virtualGroup.empty() && n < 16) {
                // The back of the sorted list is the waiting group with the most members, so a
                // freed number replaces as many single commands as possible.
                const localGroup_t v = lc->virtualGroup.back();
                lc->virtualGroup.pop_back();
                add_dali_slot(*lc, v.group_id, v.deviceSum, n);
                request->handleType = ADD_DELETE_DALI_GRP;
                request->group_id = v.group_id;
                promoted = v.group_id;
                send_group_dali_group(static_cast<uint16_t>(v.group_id), n, static_cast<uint8_t>(channel));
            }
        } else {
            return 0;
        }
    } else if (lc) {
        remove_slot(lc->virtualGroup, groupId);
    }
    LOG_DEBUG("delete group%d,add group:%d,dali group%d", groupId, promoted, released);
    channel_group_t* c = find_channel(channel);
    if (!c || c->group.empty()) {
        printf("[%s]-->list is null\n", "delete_group_list");
    } else {
        bool found = false;
        for (auto it = c->group.begin(); it != c->group.end(); ++it) {
            if (it->group_id != groupId) continue;
            g_device_t all{0xFFFF, 0, channel};
            delete_groupdb(channel, groupId, all);
            for (const auto& m : it->g_device) {
                device_infor_class d{};
                d.mDevType = m.deviceType;
                d.mDevAddr = m.address;
                d.channel = m.channel;
                // The registry forgets the membership once the deletion is stored.
                const uint16_t id = static_cast<uint16_t>(groupId);
                // Device and id are captured by value, since the call may run after the group is
                // erased. When the deferral is declined, the membership is removed at once.
                if (!effect_hold_defer([d, id] { deleteDeviceBeyondGroup(d, id); })) deleteDeviceBeyondGroup(d, id);
            }
            c->group.erase(it);
            found = true;
            // The erase invalidated the iterator, so the loop must not advance it.
            break;
        }
        if (!found) printf("no group deleted!\n");
    }
    if (promoted >= 0 && released >= 0) {
        // The group is looked up by id only now, after the erase; the joins are sent when it is
        // present in the logical view.
        if (const group_t* g = find_group(channel, promoted)) send_members(*g, static_cast<uint8_t>(released));
    }
    return 0;
}

// Sends the joins only; neither the tables nor the database change, so the number must already be
// assigned. An unknown or empty group sends nothing.
void add_daliGrp_by_group_id(uint16_t channel, int groupId, uint8_t daliGrpId) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    const group_t* g = find_group(channel, groupId);
    if (!g || g->g_device.empty()) return;
    send_members(*g, daliGrpId);
}

// Moves groups marked for broadcast over to a DALI number. insertLocalGroup turns away a group
// whose count still equals the gear count, so a number is given only once the two differ.
void broadcast2Group() {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (group_public.channel_group.empty()) {
        printf("[%s]-->group is null\n", "broadcast2Group");
        return;
    }
    for (auto& c : group_public.channel_group)
        for (auto& g : c.group) {
            if (g.groupType != 1) continue;
            LOG_DEBUG("group id:%d,groupType:%d", g.group_id, g.groupType);
            // A fresh request has handleType 0 and no dictated number, so the test below passes
            // only when this call really obtained one.
            localGroup_t req;
            insertLocalGroup(c.channel, g.group_id, g.deviceSum, &req);
            LOG_DEBUG("group id:%d,daliGroupId:%d", g.group_id, req.daliGroupId);
            FLOG(HISTORY_TYPE_DEVICE, "[%s]-----group id:%d,daliGroupId:%d", "broadcast2Group", g.group_id,
                 req.daliGroupId);
            if (req.handleType == ADD_DALI_GRP || req.handleType == ADD_DELETE_DALI_GRP) {
                // The displaced group's gear leave the number before the new members join it.
                if (req.handleType == ADD_DELETE_DALI_GRP) delete_group_frame(req.daliGroupId, 1, 0xFF);
                for (const auto& m : g.g_device) LOG_DEBUG("devType:%04X,address:%d", m.deviceType, m.address);
                send_members(g, req.daliGroupId);
            }
            g.groupType = 0;
        }
}

// Unlike group_member_block, addr is the finished DALI address byte: 0xFF reaches all gear, a
// short address must already be converted. Group 3 with 0xFF gives FF 73 FF 73 FF C0 FF C1. The
// type becomes the low byte of the command, 0x0901 for type 1. The frame bypasses the batch, so
// joins still collected there go out after it.
void delete_group_frame(uint8_t groupId, uint8_t type, uint8_t addr) {
    const uint8_t op = static_cast<uint8_t>(0x70 + (groupId & 0x0F));
    const uint8_t p[8] = {addr, op, addr, op, addr, 0xC0, addr, 0xC1};
    group_send_pairs(static_cast<uint16_t>(0x0900 | type), p, 8, 4, 4);
}

void delete_group_all_channel(int group) { delete_group_frame(static_cast<uint8_t>(group), 1, 0xFF); }

// The group id is sent high byte first. A daliGid of 255 reports that the group has no number any
// more: group 258 on channel 0 gives 01 02 00 00 00 FF 64.
void send_group_dali_group(uint16_t groupId, uint8_t daliGid, uint8_t channel) {
    const uint8_t rec[7] = {static_cast<uint8_t>(groupId >> 8), static_cast<uint8_t>(groupId), 0x00, channel, 0x00,
                            daliGid, 100};
    mqttTxFrameWrite(rec, sizeof rec, 0);
}

// Returns the id of the owning group or -1, and writes the count only when there is an owner.
// Channel 0 is answered from the atomics and cannot block.
int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* deviceSum) {
    if (daliGrpId > 15) return -1;
    if (channel == 0) {
        const int id = g_owner[daliGrpId].load();
        if (deviceSum && id >= 0) *deviceSum = g_owner_sum[daliGrpId].load();
        return id;
    }
    std::unique_lock<std::recursive_mutex> lock(group_public.mutex, std::try_to_lock);
    // Other channels only try the lock, so -1 can also mean that another thread holds it at this
    // moment.
    if (!lock.owns_lock()) return -1;
    if (const localChannelGroup_t* lc = find_local(channel))
        for (const auto& s : lc->DaliGroup)
            if (s.daliGroupId == daliGrpId) {
                if (deviceSum) *deviceSum = s.deviceSum;
                return s.group_id;
            }
    return -1;
}

// Returns 1 for a member and -1 otherwise, never 0, so the result cannot be tested as a boolean.
int findDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (group_public.channel_group.empty()) {
        printf("[%s]-->group is null\n", "findDeviceFromGroup");
        return -1;
    }
    const group_t* g = find_group(channel, groupId);
    if (!g) return -1;
    for (const auto& m : g->g_device)
        if (m.deviceType == device.deviceType && m.address == device.address && m.channel == device.channel) return 1;
    return -1;
}

// Acts for type 1 only and looks for the group on the sensor's own channel. As the members are
// copied, one that leaves the group during the loop still receives the binding.
void set_group_device_beyond_automate(const sensor_t* sensor, uint16_t group_id, uint16_t brightness, uint8_t type) {
    if (type != 1 || !sensor) return;
    const bind_automate_t bind = sensor_binding(*sensor, brightness);
    // Members are copied out: the registry is entered after the group lock is released, since
    // the registry's status update takes the group lock under its own.
    std::vector<g_device_t> members;
    {
        std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
        const group_t* g = find_group(sensor->channel, group_id);
        if (!g) return;
        members = g->g_device;
    }
    for (const auto& m : members) {
        device_infor_class dev{};
        dev.mDevType = m.deviceType;
        dev.channel = m.channel;
        dev.mDevAddr = m.address;
        set_device_beyond_automate(dev, bind);
    }
}

void set_group_status_by_device(uint16_t group_id, uint8_t channel, uint16_t brightness) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    // The limit comes before the narrowing: 300 is kept as 100, where the cast alone would give
    // 44.
    if (group_t* g = find_group(channel, group_id)) g->brightness = static_cast<uint8_t>(brightness > 100 ? 100 : brightness);
}

// Returns a copy, so the caller can read it without the lock. Type 1 looks through the number
// tables first and then fills in daliGrpId alone; a group without a number falls through to the
// full entry. An unknown group comes back empty with daliGrpId 16.
group_t getGroupInfor(uint16_t channel, int groupId, uint8_t type) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (type == 1)
        for (const auto& lc : group_public.localChannelGroup)
            for (const auto& s : lc.DaliGroup)
                if (s.group_id == groupId) {
                    group_t z;
                    z.daliGrpId = s.daliGroupId;
                    return z;
                }
    if (const group_t* g = find_group(channel, groupId)) {
        if (type == 0) LOG_DEBUG("group_cur brightness:%d", g->brightness);
        return *g;
    }
    group_t z;
    z.daliGrpId = DALI_GROUP_VIRTUAL;
    return z;
}

// Changes the name in the model only. A null name clears it, and the result is 0 for an unknown
// group too.
int update_group_name(uint16_t channel, int groupId, const char* name) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (group_t* g = find_group(channel, groupId)) safe_str_copy(g->groupName, sizeof g->groupName, name ? name : "");
    return 0;
}

// Each call needs its own entry_unlock_group on the same thread, because the mutex counts
// re-entries.
void entry_lock_group() { group_public.mutex.lock(); }
void entry_unlock_group() { group_public.mutex.unlock(); }

int group_dali_slot(uint16_t channel, int groupId) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (const localChannelGroup_t* lc = find_local(channel))
        for (const auto& s : lc->DaliGroup)
            if (s.group_id == groupId) return s.daliGroupId;
    return -1;
}

// Returns -1 when the model has no channel at all, 0 for an unknown group and 1 when found; the
// outputs are written only in the last case.
int group_find_local_group(uint16_t channel, uint8_t id, uint8_t* daliGroup, char* name, size_t nameSize,
                           device_infor_class* members, int maxMembers, int* memberCount) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    if (group_public.channel_group.empty()) return -1;
    const group_t* g = find_group(channel, id);
    if (!g) return 0;
    const int dali = group_dali_slot(channel, id);
    // A group with a single member reports 0xFF even when it owns a number.
    if (daliGroup) *daliGroup = dali >= 0 && g->deviceSum > 1 ? static_cast<uint8_t>(dali) : 0xFF;
    if (name && nameSize) safe_str_copy(name, nameSize, g->groupName);
    int n = 0;
    for (const auto& m : g->g_device) {
        if (n >= maxMembers || !members) break;
        members[n] = device_infor_class{};
        members[n].mDevType = m.deviceType;
        members[n].mDevAddr = m.address;
        members[n].channel = m.channel;
        ++n;
    }
    // The number of entries copied, not the size of the group: 10 members with room for 4 give 4,
    // and a null members array gives 0.
    if (memberCount) *memberCount = n;
    return 1;
}

void show_group_device_list() {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    for (const auto& c : group_public.channel_group)
        for (const auto& g : c.group) {
            LOG_DEBUG("group id:%d,groupType:%d", g.group_id, g.groupType);
            LOG_DEBUG("groupName:%s", g.groupName);
            for (const auto& m : g.g_device) {
                LOG_DEBUG("devType:%04X", m.deviceType);
                LOG_DEBUG("address:%d", m.address);
            }
        }
}

void show_local_group_list() {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    for (const auto& lc : group_public.localChannelGroup) {
        for (const auto& s : lc.DaliGroup)
            LOG_DEBUG("group_id:%d,daliGroupId:%d,devcieSum:%d", s.group_id, s.daliGroupId, s.deviceSum);
        for (const auto& s : lc.virtualGroup) LOG_DEBUG("virtual group_id:%d,deviceSum:%d", s.group_id, s.deviceSum);
    }
}

void group_reset_for_test() {
    group_init();
    g_batch.len = g_batch.count = 0;
    if (sqlGrp) {
        db_close_file("/group.db");
        // The handle is cleared with the close, so that later code finds no database instead of a
        // closed one.
        sqlGrp = nullptr;
    }
}
