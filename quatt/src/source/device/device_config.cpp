// Device configuration: the masked parameters of a request written into the gear as DALI
// configuration sequences (DTRs, then the store command twice) and kept in the registry and
// devParamer.db.
#include "device/device_config.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "device/deviceDb.h"
#include "device/device_fade.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/db_change.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/model_change.h"
#include "scene/scene.h"
#include "sensor/sensorDb.h"

namespace {

constexpr uint8_t OP_MAX_LEVEL = 0x2A, OP_MIN_LEVEL = 0x2B, OP_SYSTEM_FAILURE = 0x2C, OP_POWER_ON = 0x2D,
                  OP_FADE_TIME = 0x2E, OP_FADE_RATE = 0x2F, OP_TC_STEP = 0xEF, OP_TC_LIMIT = 0xF2;
constexpr uint8_t DTR0 = 0xA3, DTR1 = 0xC3, DTR2 = 0xC5, ENABLE_DT = 0xC1;

// The limit selectors of STORE COLOUR TEMPERATURE Tc LIMIT.
enum : uint8_t { TC_COOLEST = 0, TC_WARMEST = 1, TC_PHYS_COOLEST = 2, TC_PHYS_WARMEST = 3 };

void send_frame(uint16_t cmd, uint16_t channel, std::initializer_list<uint8_t> bytes, uint8_t cmdFlag) {
    dali_pairs_send(cmd, channel, bytes.begin(), static_cast<uint16_t>(bytes.size()), cmdFlag);
}

void send_stored(uint16_t channel, uint8_t a, uint8_t value, uint8_t op) {
    send_frame(MCU_CMD_FORWARD_16, channel, {DTR0, value, a, op, a, op}, DALI_SEND_DIRECT);
}

uint8_t level_of(uint16_t tenths) {
    unsigned i = (tenths + 5u) / 10u;
    return dimmer_curve[i > 100 ? 100 : i];
}

// Kelvin to mirek; a kelvin value of 0 takes the per-limit default. Results that do not fit in
// 16 bits (below 16 K) are held at the largest value that is not MASK.
uint16_t mirek_of(uint16_t kelvin, uint16_t zero) {
    if (kelvin == 0) return zero;
    unsigned m = 1000000u / kelvin;
    return static_cast<uint16_t>(m > 0xFFFE ? 0xFFFE : m);
}

void send_tc_limit(uint16_t channel, uint8_t a, uint8_t selector, uint16_t mirek, uint8_t cmdFlag) {
    send_frame(MCU_CMD_FORWARD_16, channel,
               {DTR2, selector, DTR1, static_cast<uint8_t>(mirek >> 8), DTR0, static_cast<uint8_t>(mirek), ENABLE_DT,
                0x08, a, OP_TC_LIMIT, a, OP_TC_LIMIT},
               cmdFlag);
}

void send_driving_current(uint16_t channel, uint8_t a, uint16_t current) {
    const unsigned v = current * 10u;
    send_frame(MCU_CMD_BANK_WRITE, channel, {a, 0x00, 0x80, 0xF0, 0x02, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)},
               DALI_SEND_DIRECT);
}

struct zero_mirek_t {
    uint16_t cool, warm, phys_cool, phys_warm;
};

// The gear frames of one request at address byte a, in the order the limits need: the physical
// limits first, since the gear clamps the user limits to them.
void send_gear_frames(uint16_t channel, uint8_t a, const device_parame_t& p, uint32_t cmd, const zero_mirek_t& z,
                      uint8_t limitFlag, bool driving_current) {
    if (cmd & UPDATE_PHY_COOL_CCT) send_tc_limit(channel, a, TC_PHYS_COOLEST, mirek_of(p.phyCoolCCT, z.phys_cool), limitFlag);
    if (cmd & UPDATE_PHY_WARM_CCT) send_tc_limit(channel, a, TC_PHYS_WARMEST, mirek_of(p.phyWarmCCT, z.phys_warm), limitFlag);
    // A user limit is only the user's: the gear's physical limits stay as they are.
    if (cmd & UPDATE_COOL_CCT) send_tc_limit(channel, a, TC_COOLEST, mirek_of(p.coolCCT, z.cool), limitFlag);
    if (cmd & UPDATE_WARM_CCT) send_tc_limit(channel, a, TC_WARMEST, mirek_of(p.warmCCT, z.warm), limitFlag);
    if (cmd & UPDATE_CCT_STEP)
        send_frame(MCU_CMD_FORWARD_16, channel, {DTR0, p.cctStep, ENABLE_DT, 0x08, a, OP_TC_STEP}, DALI_SEND_DIRECT);
    if (cmd & UPDATE_FADE_RATE) send_stored(channel, a, p.fadeRate, OP_FADE_RATE);
    if (cmd & UPDATE_FADE_TIME) send_stored(channel, a, p.fadeTime, OP_FADE_TIME);
    if (cmd & UPDATE_POWER_STATE) send_stored(channel, a, p.powerStatus, OP_POWER_ON);
    if (cmd & UPDATE_MAX_BRIGHTNESS) send_stored(channel, a, level_of(p.maxBrightness), OP_MAX_LEVEL);
    if (cmd & UPDATE_MIN_BRIGHTNESS) send_stored(channel, a, level_of(p.minBrightness), OP_MIN_LEVEL);
    if (cmd & UPDATE_SYSTEMFAIL_STATE) send_stored(channel, a, p.systemFailStatus, OP_SYSTEM_FAILURE);
    if (driving_current && (cmd & UPDATE_DRIVE_CURRENT)) send_driving_current(channel, a, p.drivingCurrent);
}

// The selected values into a stored record.
void store_values(device_parame_t& to, const device_parame_t& p, uint32_t cmd) {
    if (cmd & UPDATE_FADE_TIME) to.fadeTime = p.fadeTime;
    if (cmd & UPDATE_FADE_RATE) to.fadeRate = p.fadeRate;
    if (cmd & UPDATE_POWER_STATE) to.powerStatus = p.powerStatus;
    if (cmd & UPDATE_SYSTEMFAIL_STATE) to.systemFailStatus = p.systemFailStatus;
    if (cmd & UPDATE_MAX_BRIGHTNESS) to.maxBrightness = p.maxBrightness;
    if (cmd & UPDATE_MIN_BRIGHTNESS) to.minBrightness = p.minBrightness;
    if (cmd & UPDATE_COOL_CCT) to.coolCCT = p.coolCCT;
    if (cmd & UPDATE_WARM_CCT) to.warmCCT = p.warmCCT;
    if (cmd & UPDATE_PHY_COOL_CCT) to.phyCoolCCT = p.phyCoolCCT;
    if (cmd & UPDATE_PHY_WARM_CCT) to.phyWarmCCT = p.phyWarmCCT;
    if (cmd & UPDATE_CCT_STEP) to.cctStep = p.cctStep;
    if (cmd & UPDATE_STANDBY_POWER) to.standbyPower = p.standbyPower;
    if (cmd & UPDATE_MAX_POWER) to.maxPower = p.maxPower;
    if (cmd & UPDATE_WARING_RUNNING_TIME) to.runningTimeMax = p.runningTimeMax;
    if (cmd & UPDATE_RUNTEIM_THRESHOLDS) to.runningTimeThreshold = p.runningTimeThreshold;
    if (cmd & UPDATE_WARING_TEMPERTURE) to.tempMax = p.tempMax;
    if (cmd & UPDATE_TEMP_THRESHOLDS) to.tempThreshold = p.tempThreshold;
    if (cmd & UPDATE_DRIVE_CURRENT) to.drivingCurrent = p.drivingCurrent;
}

channel_device_t* find_gear(bus_channel_t* ch, uint16_t type, uint16_t addr) {
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.dt == 1 && d->mDeviceInfor.mDevType == type && d->mDeviceInfor.mDevAddr == addr &&
            d->mDeviceInfor.channel == ch->channel)
            return d;
    return nullptr;
}

bool gear_at(bus_channel_t* ch, uint16_t addr) {
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (d->mDeviceInfor.dt == 1 && d->mDeviceInfor.mDevAddr == addr) return true;
    return false;
}

void set_bit(uint32_t& lo, uint32_t& hi, unsigned a, bool on) {
    uint32_t& w = a < 32 ? lo : hi;
    const uint32_t bit = 1u << (a % 32);
    w = on ? (w | bit) : (w & ~bit);
}

// The rows of device.db that are keyed by the gear's short address follow it to the new one:
// its name, its automation bindings and its fade-restore mark, all in one transaction.
void move_device_rows(const device_infor_class& d, uint16_t to) {
    if (!devSql) return;
    if (sqlite3_exec(devSql, "savepoint move_device;", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    bool ok = exec_bound(devSql, "move_device_rows", __LINE__,
                         "update devicetable set address=? where deviceType=? and channel=? and address=?;",
                         {to, d.mDevType, d.channel, d.mDevAddr}) == SQLITE_OK;
    ok = ok && exec_bound(devSql, "move_device_rows", __LINE__,
                          "update tb_bindAtuomate set address=? where deviceType=? and channel=? and address=?;",
                          {to, d.mDevType, d.channel, d.mDevAddr}) == SQLITE_OK;
    ok = ok && exec_bound(devSql, "move_device_rows", __LINE__,
                          "update tb_fade_restore_pending set address=? where channel=? and address=?;",
                          {to, d.channel, d.mDevAddr}) == SQLITE_OK;
    sqlite3_exec(devSql, ok ? "release move_device;" : "rollback to move_device; release move_device;", nullptr,
                 nullptr, nullptr);
}

// A new short address for one gear: refused (nothing sent) when it is not a free address of
// the channel. The rows go first: the device rows move, then the parameter record is stored at
// the new address (the parameter file, from which a start brings gear back, last; when it fails
// the device rows are moved back). Only then do the record and its bitmap bit move and the MCU
// move the gear. Returns the new address, or -1.
int change_gear_address(bus_channel_t* ch, channel_device_t* d, uint8_t to, const device_parame_t& record) {
    const uint8_t from = static_cast<uint8_t>(d->mDeviceInfor.mDevAddr);
    if (to >= 64 || to == from || gear_at(ch, to)) {
        FLOG(HISTORY_TYPE_DEVCIE, "modify addr refused channel:%d,addr:%d-->%d", ch->channel, from, to);
        return -1;
    }
    LOG_DEBUG("modify addr:%d-->%d", from, to);
    device_infor_class moved = d->mDeviceInfor;
    moved.mDevAddr = to;
    {
        db_change change(devSql);
        move_device_rows(d->mDeviceInfor, to);
        if (change.commit() != SQLITE_OK) return -1;
    }
    {
        db_change change(paramerSql);
        delete_dev_paramer_db(d->mDeviceInfor);
        insert_dev_paramer_db(moved, record);
        if (change.commit() != SQLITE_OK) {
            db_change back(devSql);
            move_device_rows(moved, from);
            if (back.commit() != SQLITE_OK)
                FLOG(HISTORY_TYPE_DEVCIE, "modify addr rows not moved back channel:%d,addr:%d-->%d", ch->channel, to, from);
            return -1;
        }
    }
    set_bit(ch->gearAddrL, ch->gearAddrH, from, false);
    set_bit(ch->gearAddrL, ch->gearAddrH, to, true);
    d->mDeviceInfor.mDevAddr = to;
    d->device_paramer = record;
    modify_addr_to_new_addr(from, to, ch->channel, 0x50, 1);
    return to;
}

int configure_single_gear(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    int moved_to = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(inf.channel);
        if (!ch) {
            LOG_DEBUG("no find device");
            return -1;
        }
        channel_device_t* d = find_gear(ch, inf.mDevType, inf.mDevAddr);
        if (!d) return -1;  // nothing to configure is not a success
        // The record is stored first; the registry takes it and the frames go to the device where
        // it now is only once it is on disk.
        device_parame_t next = d->device_paramer;
        store_values(next, p, cmd);
        if ((cmd & UPDATE_ADDR) && d->mDeviceInfor.mDevAddr != p.address) {
            moved_to = change_gear_address(ch, d, p.address, next);
            if (moved_to < 0) return -1;
        } else {
            db_change change(paramerSql);
            insert_dev_paramer_db(d->mDeviceInfor, next);
            if (change.commit() != SQLITE_OK) return -1;
            d->device_paramer = next;
        }
        const uint8_t a = static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1);
        send_gear_frames(inf.channel, a, p, cmd, {100, 1000, 100, 1000}, DALI_SEND_QUEUED, true);
    }
    // Group and scene memberships follow the gear; their locks come after the registry's is
    // released, as everywhere else (group, then registry, never the other way round).
    if (moved_to >= 0) {
        group_move_member_address(inf.channel, inf.mDevType, inf.mDevAddr, static_cast<uint16_t>(moved_to));
        scene_move_member_address(inf.channel, inf.mDevType, inf.mDevAddr, static_cast<uint16_t>(moved_to));
    }
    return 0;
}

// The new values of each record, stored in one change and taken by the registry once it is on
// disk; false (nothing taken) when the change failed. The caller holds the registry's lock.
bool store_records(const std::vector<channel_device_t*>& records, const device_parame_t& p, uint32_t cmd) {
    std::vector<device_parame_t> next;
    for (channel_device_t* d : records) {
        next.push_back(d->device_paramer);
        store_values(next.back(), p, cmd);
    }
    {
        db_change change(paramerSql);
        for (size_t i = 0; i < records.size(); ++i) insert_dev_paramer_db(records[i]->mDeviceInfor, next[i]);
        if (change.commit() != SQLITE_OK) return false;
    }
    for (size_t i = 0; i < records.size(); ++i) records[i]->device_paramer = next[i];
    return true;
}

int configure_channel(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(inf.channel);
        known = ch != nullptr;
        if (ch) {
            std::vector<channel_device_t*> gear;
            for (channel_device_t* d = ch->channel_device; d; d = d->next)
                if (d->mDeviceInfor.dt == 1) gear.push_back(d);
            // The records first: a broadcast the files cannot take is not sent.
            if (!store_records(gear, p, cmd)) return -1;
        }
    }
    send_gear_frames(inf.channel, 0xFF, p, cmd & ~UPDATE_ADDR, {100, 1000, 1000, 1000}, DALI_SEND_QUEUED,
                     inf.channel <= 4);
    if (!known) {
        LOG_DEBUG("no find device");
        return -1;
    }
    LOG_DEBUG("[%s] end...", "device_configure");
    return 0;
}

// The members' records take the selected values and are stored, all in one change; false when it
// failed (nothing taken).
bool store_members(const std::vector<std::pair<uint16_t, uint16_t>>& members, const device_parame_t& p, uint32_t cmd) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    std::vector<channel_device_t*> records;
    for (const auto& [channel, address] : members) {
        bus_channel_t* ch = find_bus_channel(channel);
        for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
            if (d->mDeviceInfor.dt == 1 && d->mDeviceInfor.mDevAddr == address) {
                records.push_back(d);
                break;
            }
    }
    return store_records(records, p, cmd);
}

// A local group: its DALI groups get the frames once per channel, a group holding all gear of a
// channel gets them as a broadcast, and members of channels where it has neither get their own.
// Every member's record is stored. -1 when there is no such group.
int configure_local_group(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    const uint32_t frames = cmd & ~(UPDATE_ADDR | UPDATE_DRIVE_CURRENT);
    const zero_mirek_t zero{100, 1000, 100, 1000};
    std::lock_guard<std::recursive_mutex> glock(group_public.mutex);
    if (!group_public.channel_group) {
        printf("[%s]-->group is null\n", "device_configure");
        return -1;
    }
    // Where the frames go (channel, address byte) and whose records change: the records are
    // stored first, and the frames go only once they are on disk.
    std::vector<std::pair<uint16_t, uint8_t>> targets;
    std::vector<std::pair<uint16_t, uint16_t>> members;
    bool found = false;
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
        for (localGroup_t* g = t->DaliGroup; g; g = g->next)
            if (g->group_id == inf.mDevAddr && g->daliGroupId < 16)
                targets.emplace_back(t->channel, static_cast<uint8_t>(0x81 + 2 * g->daliGroupId));
    for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
        for (group_t* g = c->group; g; g = g->next) {
            if (g->group_id != inf.mDevAddr) continue;
            found = true;
            const int dali = find_dali_group_of_group(c->channel, g->group_id);
            LOG_DEBUG("daliGrpFlag:%d,group->groupType:%d", dali >= 0 && dali < 16 ? 1 : 0, g->groupType);
            const bool each = g->groupType != 1 && !(dali >= 0 && dali < 16);
            if (g->groupType == 1) targets.emplace_back(c->channel, 0xFF);
            for (g_device_t* m = g->g_device; m; m = m->next) {
                if (each) targets.emplace_back(m->channel, static_cast<uint8_t>(2 * m->address + 1));
                members.emplace_back(m->channel, m->address);
            }
            break;
        }
    }
    if (!store_members(members, p, cmd & ~UPDATE_ADDR)) return -1;
    for (const auto& [channel, a] : targets) send_gear_frames(channel, a, p, frames, zero, DALI_SEND_DIRECT, false);
    LOG_DEBUG("[%s]...end!", "device_configure");
    return found ? 0 : -1;
}

// ---- input devices (DALI-2 sensors and panels) ----

constexpr uint8_t INST_ALL = 0xFF;
constexpr uint8_t IC_SHORT_TIMER = 0x00, IC_DOUBLE_TIMER = 0x01, IC_LONG_TIMER = 0x02, IC_PANEL_REPORT = 0x10,
                  IC_HOLD_TIMER = 0x21, IC_REPORT_TIMER = 0x22, IC_DEADTIME_TIMER = 0x23, IC_COVERAGE = 0x25,
                  IC_SENSITIVITY = 0x26, IC_LIGHT_REPORT_TIMER = 0x30, IC_LIGHT_DEADTIME_TIMER = 0x32,
                  IC_ENABLE_INSTANCE = 0x62, IC_DISABLE_INSTANCE = 0x63, IC_EVENT_SCHEME = 0x67,
                  IC_EVENT_FILTER = 0x68;

bool input_at(bus_channel_t* ch, uint16_t addr) {
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (d->mDeviceInfor.dt == 2 && d->mDeviceInfor.mDevAddr == addr) return true;
    return false;
}

// The stored rows of one input-device record, at its current address.
void store_input(const channel_device_t* d) {
    if (d->mDeviceInfor.mDevType == DEV_TYPE_MOTION || d->mDeviceInfor.mDevType == DEV_TYPE_ILLUMINANCE)
        sensor_insert_argv_sqlitedb(d->mDeviceInfor, d->device_paramer);
    else
        panel_paramer_insert_db(d->mDeviceInfor, d->device_paramer);
}

// A new short address for an input device: every record of it (one per instance) moves, with
// its stored rows and its bitmap bit; refused (nothing sent) unless the address is free.
int change_input_address(bus_channel_t* ch, uint16_t type, uint8_t from, uint8_t to) {
    if (to >= 64 || to == from || input_at(ch, to)) {
        FLOG(HISTORY_TYPE_DEVCIE, "modify addr refused channel:%d,addr:%d-->%d", ch->channel, from, to);
        return -1;
    }
    LOG_DEBUG("modify addr:%d-->%d", from, to);
    modify_addr_to_new_addr(from, to, ch->channel, 0x50, 2);
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (d->mDeviceInfor.dt != 2 || d->mDeviceInfor.mDevAddr != from || d->mDeviceInfor.mDevType != type) continue;
        sensor_delete_argv_sqlitedb(d->mDeviceInfor);
        panel_paramer_delete_db(d->mDeviceInfor);
        move_device_rows(d->mDeviceInfor, to);
        d->mDeviceInfor.mDevAddr = to;
        store_input(d);
    }
    set_bit(ch->deviceAddrL, ch->deviceAddrH, from, false);
    set_bit(ch->deviceAddrL, ch->deviceAddrH, to, true);
    return to;
}

channel_device_t* find_input(bus_channel_t* ch, uint16_t type, uint16_t addr, int instance) {
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.dt == 2 && d->mDeviceInfor.mDevType == type && d->mDeviceInfor.mDevAddr == addr &&
            (instance < 0 || d->mDeviceInfor.instanceNo == instance))
            return d;
    return nullptr;
}

void instance_command(uint16_t channel, uint8_t a, uint8_t instance, uint8_t op, uint8_t value) {
    setSenosrPanelParamer(op, a, static_cast<uint8_t>(channel), instance, value);
}

// Events on or off for the instance byte, with the type's event priority first.
void events_on_off(const channel_device_t* d, uint8_t a, uint8_t instance, char enable) {
    set_onoff_dali2_event_with_priority(d->mDeviceInfor.mDevType, a, static_cast<uint8_t>(d->mDeviceInfor.channel),
                                        instance, enable ? IC_ENABLE_INSTANCE : IC_DISABLE_INSTANCE);
}

// The address change comes first, and the rest of the request goes to the new address.
bool move_input_first(bus_channel_t* ch, channel_device_t* d, const device_parame_t& p, uint32_t cmd) {
    if (!(cmd & UPDATE_ADDR) || d->mDeviceInfor.mDevAddr == p.address) return true;
    return change_input_address(ch, d->mDeviceInfor.mDevType, static_cast<uint8_t>(d->mDeviceInfor.mDevAddr),
                                p.address) >= 0;
}

// The registry takes an input device's new record once its row is on disk (or, inside an outer
// stored change, once that change is).
void keep_input_record(const device_infor_class& who, const device_parame_t& rec) {
    effect_hold_defer([who, rec] {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        if (channel_device_t* d = find_input(find_bus_channel(who.channel), who.mDevType, who.mDevAddr, who.instanceNo))
            d->device_paramer = rec;
    });
}

// A sensor: the instance of the request gets the timers, coverage, sensitivity and event
// settings the mask selects, and its row in sensor.db.
int configure_sensor(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    // The file's turn first, as a sensor command takes it before the registry: a change of
    // another thread's command on sensor.db is not joined.
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(sensorSql));
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(inf.channel);
    // The instance is checked before anything is sent: a wrong one changes nothing.
    channel_device_t* d = find_input(ch, inf.mDevType, inf.mDevAddr, inf.instanceNo);
    if (!d) return -1;
    if (!move_input_first(ch, d, p, cmd)) return -1;
    const uint8_t a = static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1);
    const uint8_t inst = d->mDeviceInfor.instanceNo;
    // The row first: the frames wait for its commit, the registry takes the record after it.
    db_change change(sensorSql);
    if (!change.open()) return -1;
    device_parame_t s = d->device_paramer;
    if (cmd & 0x4) s.occpyTime = p.occpyTime;
    if (cmd & 0x100) s.reportTime = p.reportTime;
    if (cmd & 0x8) s.downTime = p.downTime;
    if (cmd & 0x2) {
        events_on_off(d, a, inst, p.enableStatus);
        s.enableStatus = p.enableStatus;
    }
    if (cmd & 0x40) {
        instance_command(inf.channel, a, inst, IC_EVENT_SCHEME, static_cast<uint8_t>(p.eventSource));
        s.eventSource = p.eventSource;
    }
    if (cmd & 0x80) {
        instance_command(inf.channel, a, inst, IC_EVENT_FILTER, p.eventFilter);
        s.eventFilter = p.eventFilter;
    }
    if (inf.mDevType == DEV_TYPE_MOTION) {
        if (cmd & 0x4) instance_command(inf.channel, a, inst, IC_HOLD_TIMER, static_cast<uint8_t>(p.occpyTime));
        if (cmd & 0x100) instance_command(inf.channel, a, inst, IC_REPORT_TIMER, static_cast<uint8_t>(p.reportTime));
        if (cmd & 0x8) instance_command(inf.channel, a, inst, IC_DEADTIME_TIMER, static_cast<uint8_t>(p.downTime));
        if (cmd & 0x10) {
            instance_command(inf.channel, a, inst, IC_COVERAGE, static_cast<uint8_t>(p.coverage));
            s.coverage = p.coverage;
        }
        if (cmd & 0x20) {
            instance_command(inf.channel, a, inst, IC_SENSITIVITY, static_cast<uint8_t>(p.sensitivity));
            s.sensitivity = p.sensitivity;
        }
    } else {
        if (cmd & 0x100)
            instance_command(inf.channel, a, inst, IC_LIGHT_REPORT_TIMER, static_cast<uint8_t>(p.reportTime));
        if (cmd & 0x8)
            instance_command(inf.channel, a, inst, IC_LIGHT_DEADTIME_TIMER, static_cast<uint8_t>(p.downTime));
    }
    sensor_insert_argv_sqlitedb(d->mDeviceInfor, s);
    keep_input_record(d->mDeviceInfor, s);
    return change.commit() == SQLITE_OK ? 1 : -1;
}

// A panel: events, the event scheme and filter, and the key timers; its row in panel.db.
int configure_panel(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(panelSql));  // as configure_sensor
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(inf.channel);
    channel_device_t* d = find_input(ch, inf.mDevType, inf.mDevAddr, -1);
    if (!d) return -1;
    if (!move_input_first(ch, d, p, cmd)) return -1;
    const uint8_t a = static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1);
    const uint8_t inst = d->mDeviceInfor.instanceNo;
    const bool single = inf.mDevType == DEV_TYPE_PANEL_1;
    db_change change(panelSql);
    if (!change.open()) return -1;
    device_parame_t s = d->device_paramer;
    auto reset_scheme = [&] {
        instance_command(inf.channel, a, INST_ALL, IC_EVENT_SCHEME, 2);
        instance_command(inf.channel, a, INST_ALL, IC_EVENT_FILTER, 0x7F);
        s.eventSource = 2;
        s.eventFilter = 0x7F;
    };
    if (!(cmd & 0x2)) {
        reset_scheme();
    } else {
        events_on_off(d, a, INST_ALL, p.enableStatus);
        s.enableStatus = p.enableStatus;
        reset_scheme();
        if (single)
            instance_command(inf.channel, a, inst, IC_SHORT_TIMER, static_cast<uint8_t>(p.keyShortTime / 10));
        else
            instance_command(inf.channel, a, INST_ALL, IC_SHORT_TIMER, static_cast<uint8_t>(p.keyShortTime));
        s.keyShortTime = p.keyShortTime;
    }
    if (single) {
        if (cmd & 0x4) {
            const int16_t t = p.keyDoubleTime > 1000 ? 1000 : p.keyDoubleTime;
            instance_command(inf.channel, a, inst, IC_DOUBLE_TIMER, static_cast<uint8_t>(t / 10));
            s.keyDoubleTime = t;
        }
        if (cmd & 0x8) {
            instance_command(inf.channel, a, inst, IC_LONG_TIMER, static_cast<uint8_t>(p.keyLongTime / 10));
            s.keyLongTime = p.keyLongTime;
        } else if (cmd & 0x100) {
            instance_command(inf.channel, a, inst, IC_PANEL_REPORT, static_cast<uint8_t>(p.reportTime));
            s.reportTime = p.reportTime;
        }
    } else {
        if (cmd & 0x4) {
            instance_command(inf.channel, a, INST_ALL, IC_DOUBLE_TIMER, static_cast<uint8_t>(p.keyDoubleTime));
            s.keyDoubleTime = p.keyDoubleTime;
        }
        if (cmd & 0x8) {
            instance_command(inf.channel, a, INST_ALL, IC_LONG_TIMER, static_cast<uint8_t>(p.keyLongTime));
            s.keyLongTime = p.keyLongTime;
        }
    }
    panel_paramer_insert_db(d->mDeviceInfor, s);
    keep_input_record(d->mDeviceInfor, s);
    return change.commit() == SQLITE_OK ? 1 : -1;
}

// Input devices: 1 when configured, -1 when nothing was (an unknown type, no such device or
// instance, a refused address).
int configure_input_device(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    if (inf.mDevType == DEV_TYPE_MOTION || inf.mDevType == DEV_TYPE_ILLUMINANCE) return configure_sensor(inf, p, cmd);
    if (is_panel_type(inf.mDevType)) return configure_panel(inf, p, cmd);
    return -1;
}

}  // namespace

int device_configure(device_infor_class device_infor, device_parame_t device_paramer, uint32_t cmd) {
    LOG_DEBUG("[%s]-----device dt:%d, type:%04X,addr:%d,channel:%d", "device_configure", device_infor.dt,
              device_infor.mDevType, device_infor.mDevAddr, device_infor.channel);
    LOG_DEBUG("cmd:%08X", cmd);
    if (device_infor.dt == 2 || is_input_type(device_infor.mDevType))
        return configure_input_device(device_infor, device_paramer, cmd);
    if (device_infor.mDevType == DEV_TYPE_LOCAL_GROUP) return configure_local_group(device_infor, device_paramer, cmd);
    if (device_infor.mDevType == DEV_TYPE_CHANNEL_ALL || device_infor.mDevType == DEV_TYPE_CHANNEL_ALT)
        return configure_channel(device_infor, device_paramer, cmd);
    if (!is_gear_type(device_infor.mDevType)) return -1;
    return configure_single_gear(device_infor, device_paramer, cmd);
}
