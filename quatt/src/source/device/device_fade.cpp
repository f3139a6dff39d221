// Temporary fade times and their restore (see device_fade.h).
#include "device/device_fade.h"

#include <sqlite3.h>

#include <unistd.h>

#include <mutex>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/rf.h"
#include "device/deviceDb.h"
#include "device/device_control.h"
#include "group/group.h"
#include "platform/db.h"

namespace {

constexpr uint32_t MASK_MANUAL = 0x1F8B;

bool is_channel_type(uint16_t t) { return t == DEV_TYPE_CHANNEL_ALL || t == DEV_TYPE_CHANNEL_ALT; }

void send_pair_frame(uint16_t channel, uint8_t a, uint8_t value, uint8_t op) {
    DaliWriteFrame_t w{};
    w.cmdFlag = DALI_SEND_DIRECT;
    w.cmdHeader1 = 0xA3;
    w.cmdHeader2 = 0x3A;
    w.cmd = MCU_CMD_FORWARD_16;
    const uint8_t bytes[8] = {0, static_cast<uint8_t>(channel), 0xA3, value, a, op, a, op};
    for (int i = 0; i < 8; ++i) w.dataBuf[i] = bytes[i];
    w.dataLength = 8;
    dali_bus_cmd_send(w);
}

void send_rf_fade(uint16_t channel, uint8_t addr, uint8_t fadeTime) {
    _rf_frame_t f{};
    f.channel = channel;
    f.addr = addr;
    f.cmd = 0x0105;
    f.timeout = 0;
    uint8_t v = fadeTime;
    controlRfCmd(f, &v, 1);
}

// The fade time a restore writes back: the stored one (0, no fade, included); an unusable
// stored value gives 1.
uint8_t restore_fade_of(const channel_device_t* d) {
    const uint8_t f = d->device_paramer.fadeTime;
    return f <= 15 ? f : 1;
}

void send_restore(uint16_t channel, uint8_t addrByte, uint8_t fade) {
    if (channel > 4) {
        send_rf_fade(channel, addrByte == 0xFF ? 0xFF : static_cast<uint8_t>((addrByte - 1) / 2), fade);
        return;
    }
    send_pair_frame(channel, addrByte, fade, DALI_SET_FADE_TIME);
    send_pair_frame(channel, addrByte, 0x00, DALI_SET_EXTENDED_FADE_TIME);
}

// Most controls find nothing pending: the table's "no row at all" is kept here, so a manual
// control does not query device.db each time. Only this module adds rows (an address change
// moves one), so the answer holds until mark() adds one or the file is opened again; table_mu
// orders them.
std::mutex table_mu;
bool table_known_empty = false;
unsigned long table_known_generation = 0;  // db_open_generation() when it was learnt

void mark(channel_device_t* d) {
    d->fadeRestorePending = 1;
    std::lock_guard<std::mutex> lk(table_mu);
    table_known_empty = false;
    if (devSql)
        exec_bound(devSql, "device_mark_fade_restore_pending", __LINE__,
                   "insert or ignore into tb_fade_restore_pending (channel,address) values (?,?);",
                   {d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr});
}

bool pending(channel_device_t* d) {
    if (d->fadeRestorePending) return true;
    if (!devSql) return false;
    std::lock_guard<std::mutex> lk(table_mu);
    if (table_known_empty && table_known_generation == db_open_generation()) return false;
    sql_stmt st;
    if (sql_prepare(devSql, "select channel=? and address=? from tb_fade_restore_pending order by 1 desc limit 1;",
                    {d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr}, st) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(st.s);
    table_known_empty = rc == SQLITE_DONE;
    table_known_generation = db_open_generation();
    d->fadeRestorePending = rc == SQLITE_ROW && sqlite3_column_int(st.s, 0) ? 1 : 0;
    return d->fadeRestorePending != 0;
}

void restored(channel_device_t* d) {
    d->fadeRestorePending = 0;
    if (devSql)
        exec_bound(devSql, "device_prepare_manual_fade_time", __LINE__,
                   "delete from tb_fade_restore_pending where channel=? and address=?;",
                   {d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr});
}

// The same bounded try as the control that follows: a registry held elsewhere must not hang
// the control; the mark then stays and the next manual control restores.
bool lock_registry(std::unique_lock<std::recursive_mutex>& lock) {
    for (int i = 0; i < 200; ++i) {
        if (lock.try_lock()) return true;
        usleep(1000);
    }
    return false;
}

// Fixed tables, as the collections are bounded.
constexpr int kMaxMembers = 256, kMaxDaliGroups = 32;
struct member_t {
    uint16_t channel, address;
};
struct dali_group_t {
    uint16_t channel;
    uint8_t addrByte;
};

// The members (channel, address) of every group with the id, in list order; caller holds the
// group lock.
int collect_members(int groupId, member_t* out) {
    int n = 0;
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next) {
            if (g->group_id != groupId) continue;
            for (g_device_t* m = g->g_device; m && n < kMaxMembers; m = m->next) out[n++] = {m->channel, m->address};
        }
    return n;
}

bool local_dali_group(uint16_t channel, int groupId) {
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next) {
        if (t->channel != channel) continue;
        for (localGroup_t* g = t->DaliGroup; g; g = g->next)
            if (g->group_id == groupId && g->daliGroupId < 16) return true;
        return false;  // the first entry of the channel decides
    }
    return false;
}

channel_device_t* gear_record(uint16_t channel, uint16_t address) {
    bus_channel_t* ch = find_bus_channel(channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.dt == 1 && d->mDeviceInfor.mDevAddr == address) return d;
    return nullptr;
}

// A local group's temporary fade: once per DALI group that holds it, as a broadcast where it
// holds all gear of a channel, and member by member on channels where it has neither.
void send_group_fade(const device_infor_class& inf, uint8_t fadeTime, uint8_t fadeCommand) {
    const int gid = inf.mDevAddr;
    {
        std::lock_guard<std::recursive_mutex> glock(group_public.mutex);
        for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
            for (localGroup_t* g = t->DaliGroup; g; g = g->next)
                if (g->group_id == gid && g->daliGroupId < 16)
                    device_send_fade_time_to_address(t->channel, static_cast<uint16_t>(0x81 + 2 * g->daliGroupId),
                                                     fadeTime, fadeCommand);
        for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
            group_t* g = c->group;
            while (g && g->group_id != gid) g = g->next;
            if (!g) continue;
            if (g->groupType == 1) {
                device_send_fade_time_to_address(c->channel, 0xFF, fadeTime, fadeCommand);
            } else if (!local_dali_group(c->channel, gid)) {
                for (g_device_t* m = g->g_device; m; m = m->next)
                    if (m->channel == c->channel)
                        device_send_fade_time_to_address(c->channel, static_cast<uint16_t>(2 * m->address + 1),
                                                         fadeTime, fadeCommand);
            }
        }
    }
    device_mark_fade_restore_pending(DEV_TYPE_LOCAL_GROUP, 0, inf.mDevAddr);
}

void mark_group(uint16_t groupId) {
    member_t members[kMaxMembers];
    int n = 0;
    {
        std::lock_guard<std::recursive_mutex> glock(group_public.mutex);
        n = collect_members(groupId, members);
    }
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    for (int i = 0; i < n; ++i)
        if (channel_device_t* d = gear_record(members[i].channel, members[i].address)) mark(d);
}

// Before a manual group control: each DALI group of the local group whose members are pending
// gets the fade time back (each member its own when they differ), and those members are
// restored. Members on channels where the group has no DALI group wait for their own control.
void restore_group_fade(const device_infor_class& inf) {
    const int gid = inf.mDevAddr;
    member_t members[kMaxMembers];
    dali_group_t groups[kMaxDaliGroups];
    int nm = 0, ng = 0;
    {
        std::lock_guard<std::recursive_mutex> glock(group_public.mutex);
        if (!group_public.localChannelGroup) return;
        nm = collect_members(gid, members);
        for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
            for (localGroup_t* g = t->DaliGroup; g && ng < kMaxDaliGroups; g = g->next)
                if (g->group_id == gid && g->daliGroupId < 16)
                    groups[ng++] = {t->channel, static_cast<uint8_t>(0x81 + 2 * g->daliGroupId)};
    }
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::defer_lock);
    if (!lock_registry(lock)) return;
    for (int k = 0; k < ng; ++k) {
        const uint16_t c = groups[k].channel;
        bool any = false, same = true;
        int first = -1;
        for (int i = 0; i < nm; ++i) {
            if (members[i].channel != c) continue;
            channel_device_t* d = gear_record(c, members[i].address);
            if (!d) continue;
            if (pending(d)) any = true;
            const int f = restore_fade_of(d);
            if (first < 0) first = f;
            else if (f != first) same = false;
        }
        if (!any) continue;
        if (same) {
            send_restore(c, groups[k].addrByte, static_cast<uint8_t>(first));
        } else {
            for (int i = 0; i < nm; ++i)
                if (members[i].channel == c)
                    if (channel_device_t* d = gear_record(c, members[i].address))
                        send_restore(c, static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1), restore_fade_of(d));
        }
        for (int i = 0; i < nm; ++i)
            if (members[i].channel == c)
                if (channel_device_t* d = gear_record(c, members[i].address)) restored(d);
        LOG_DEBUG("[FadeRestore] group:%u channel:%u addr:0x%02X code:%u restored once", static_cast<unsigned>(gid),
                  static_cast<unsigned>(c), static_cast<unsigned>(groups[k].addrByte),
                  static_cast<unsigned>(first));
    }
}

}  // namespace

void device_send_fade_time_to_address(uint16_t channel, uint16_t addrByte, uint8_t fadeTime, uint8_t fadeCommand) {
    if (channel > 4) {
        if (fadeCommand == DALI_SET_FADE_TIME)
            send_rf_fade(channel, addrByte == 0xFF ? 0xFF : static_cast<uint8_t>((addrByte - 1) / 2), fadeTime);
        return;
    }
    send_pair_frame(channel, static_cast<uint8_t>(addrByte), fadeTime, fadeCommand);
}

int device_send_temporary_fade_time(device_infor_class device_infor, uint8_t fadeTime, uint8_t fadeCommand) {
    if (fadeCommand != DALI_SET_FADE_TIME && fadeCommand != DALI_SET_EXTENDED_FADE_TIME) return -1;
    if (device_infor.mDevType == DEV_TYPE_LOCAL_GROUP) {
        send_group_fade(device_infor, fadeTime, fadeCommand);
        return 0;
    }
    const uint16_t a = is_channel_type(device_infor.mDevType) ? 0xFF : static_cast<uint16_t>(2 * device_infor.mDevAddr + 1);
    device_send_fade_time_to_address(device_infor.channel, a, fadeTime, fadeCommand);
    device_mark_fade_restore_pending(device_infor.mDevType, device_infor.channel, device_infor.mDevAddr);
    return 0;
}

void device_mark_fade_restore_pending(uint16_t devType, uint16_t channel, uint16_t address) {
    if (devType == DEV_TYPE_LOCAL_GROUP) {
        mark_group(address);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
        if (d->mDeviceInfor.dt != 1) continue;  // only gear fades
        if (is_channel_type(devType)) {
            mark(d);
        } else if (d->mDeviceInfor.mDevAddr == address) {
            mark(d);
            return;
        }
    }
}

void device_prepare_manual_fade_time(device_infor_class device_infor, uint32_t dpid, uint8_t inType) {
    if (!(dpid & MASK_MANUAL)) return;
    if (inType != CONTRL_BY_OBJCT_IDLE && inType != CONTRL_BY_OBJCT_PANEL_LONG &&
        inType != CONTRL_BY_OBJCT_PANEL_LONG_START && inType != CONTRL_BY_OBJCT_PANEL_LONG_END)
        return;
    if (device_infor.mDevType == DEV_TYPE_LOCAL_GROUP) {
        restore_group_fade(device_infor);
        return;
    }
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::defer_lock);
    if (!lock_registry(lock)) return;
    bus_channel_t* ch = find_bus_channel(device_infor.channel);
    if (!ch) return;
    if (!is_channel_type(device_infor.mDevType)) {
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            if (d->mDeviceInfor.dt != 1 || d->mDeviceInfor.mDevAddr != device_infor.mDevAddr) continue;
            if (!pending(d)) return;
            send_restore(device_infor.channel, static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1), restore_fade_of(d));
            restored(d);
            return;
        }
        return;
    }
    // A whole channel: one broadcast when every device keeps the same fade time, otherwise each
    // device gets its own back.
    bool any = false, same = true;
    int first = -1;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (d->mDeviceInfor.dt != 1) continue;
        if (pending(d)) any = true;
        const int f = restore_fade_of(d);
        if (first < 0) first = f;
        else if (f != first) same = false;
    }
    if (!any) return;
    if (same) {
        send_restore(device_infor.channel, 0xFF, static_cast<uint8_t>(first));
    } else {
        for (channel_device_t* d = ch->channel_device; d; d = d->next)
            if (d->mDeviceInfor.dt == 1)
                send_restore(device_infor.channel, static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1),
                             restore_fade_of(d));
    }
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (d->mDeviceInfor.dt == 1) restored(d);
}
