// Device configuration: the masked parameters of a request written into the gear as DALI
// configuration sequences (DTRs, then the store command twice) and kept in the registry and
// devParamer.db.
#include "device/device_config.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "device/deviceDb.h"
#include "device/device_fade.h"
#include "group/group.h"
#include "platform/db.h"

namespace {

constexpr uint8_t OP_MAX_LEVEL = 0x2A, OP_MIN_LEVEL = 0x2B, OP_SYSTEM_FAILURE = 0x2C, OP_POWER_ON = 0x2D,
                  OP_FADE_TIME = 0x2E, OP_FADE_RATE = 0x2F, OP_TC_STEP = 0xEF, OP_TC_LIMIT = 0xF2;
constexpr uint8_t DTR0 = 0xA3, DTR1 = 0xC3, DTR2 = 0xC5, ENABLE_DT = 0xC1;

// The limit selectors of STORE COLOUR TEMPERATURE Tc LIMIT.
enum : uint8_t { TC_COOLEST = 0, TC_WARMEST = 1, TC_PHYS_COOLEST = 2, TC_PHYS_WARMEST = 3 };

void send_frame(uint16_t cmd, uint16_t channel, std::initializer_list<uint8_t> bytes, uint8_t cmdFlag) {
    DaliWriteFrame_t w{};
    w.cmdFlag = cmdFlag;
    w.cmdHeader1 = 0xA3;
    w.cmdHeader2 = 0x3A;
    w.cmd = cmd;
    w.dataBuf[0] = 0;
    w.dataBuf[1] = static_cast<uint8_t>(channel);
    uint16_t n = 2;
    for (uint8_t b : bytes) w.dataBuf[n++] = b;
    w.dataLength = n;
    dali_bus_cmd_send(w);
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
    send_frame(0x2202, channel, {a, 0x00, 0x80, 0xF0, 0x02, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)},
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
// the channel; otherwise the MCU moves the gear and the record, its rows and its bitmap bit
// move with it. Returns the new address, or -1.
int change_gear_address(bus_channel_t* ch, channel_device_t* d, uint8_t to) {
    const uint8_t from = static_cast<uint8_t>(d->mDeviceInfor.mDevAddr);
    if (to >= 64 || to == from || gear_at(ch, to)) {
        FLOG(HISTORY_TYPE_DEVCIE, "modify addr refused channel:%d,addr:%d-->%d", ch->channel, from, to);
        return -1;
    }
    LOG_DEBUG("modify addr:%d-->%d", from, to);
    modify_addr_to_new_addr(from, to, ch->channel, 0x50, 1);
    delete_dev_paramer_db(d->mDeviceInfor);
    move_device_rows(d->mDeviceInfor, to);
    set_bit(ch->gearAddrL, ch->gearAddrH, from, false);
    set_bit(ch->gearAddrL, ch->gearAddrH, to, true);
    d->mDeviceInfor.mDevAddr = to;
    return to;
}

int configure_single_gear(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(inf.channel);
    if (!ch) {
        LOG_DEBUG("no find device");
        return -1;
    }
    channel_device_t* d = find_gear(ch, inf.mDevType, inf.mDevAddr);
    if (!d) return -1;  // nothing to configure is not a success
    if ((cmd & UPDATE_ADDR) && d->mDeviceInfor.mDevAddr != p.address) {
        if (change_gear_address(ch, d, p.address) < 0) return -1;
    }
    // The remaining parameters go to the device where it now is.
    const uint8_t a = static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1);
    send_gear_frames(inf.channel, a, p, cmd, {100, 1000, 100, 1000}, DALI_SEND_QUEUED, true);
    store_values(d->device_paramer, p, cmd);
    insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
    return 0;
}

int configure_channel(const device_infor_class& inf, const device_parame_t& p, uint32_t cmd) {
    send_gear_frames(inf.channel, 0xFF, p, cmd & ~UPDATE_ADDR, {100, 1000, 1000, 1000}, DALI_SEND_QUEUED,
                     inf.channel <= 4);
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(inf.channel);
    if (!ch) {
        LOG_DEBUG("no find device");
        return -1;
    }
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (d->mDeviceInfor.dt != 1) continue;
        store_values(d->device_paramer, p, cmd);
        insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
    }
    LOG_DEBUG("[%s] end...", "device_configure");
    return 0;
}

// A member's record takes the selected values and is stored.
void store_member(uint16_t channel, uint16_t address, const device_parame_t& p, uint32_t cmd) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
        if (d->mDeviceInfor.dt != 1 || d->mDeviceInfor.mDevAddr != address) continue;
        store_values(d->device_paramer, p, cmd);
        insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
        return;
    }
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
    bool found = false;
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
        for (localGroup_t* g = t->DaliGroup; g; g = g->next)
            if (g->group_id == inf.mDevAddr && g->daliGroupId < 16)
                send_gear_frames(t->channel, static_cast<uint8_t>(0x81 + 2 * g->daliGroupId), p, frames, zero,
                                 DALI_SEND_DIRECT, false);
    for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
        for (group_t* g = c->group; g; g = g->next) {
            if (g->group_id != inf.mDevAddr) continue;
            found = true;
            const int dali = find_dali_group_of_group(c->channel, g->group_id);
            LOG_DEBUG("daliGrpFlag:%d,group->groupType:%d", dali >= 0 && dali < 16 ? 1 : 0, g->groupType);
            const bool each = g->groupType != 1 && !(dali >= 0 && dali < 16);
            if (g->groupType == 1) send_gear_frames(c->channel, 0xFF, p, frames, zero, DALI_SEND_DIRECT, false);
            for (g_device_t* m = g->g_device; m; m = m->next) {
                if (each)
                    send_gear_frames(m->channel, static_cast<uint8_t>(2 * m->address + 1), p, frames, zero,
                                     DALI_SEND_DIRECT, false);
                store_member(m->channel, m->address, p, cmd & ~UPDATE_ADDR);
            }
            break;
        }
    }
    LOG_DEBUG("[%s]...end!", "device_configure");
    return found ? 0 : -1;
}

// Sensors and panels keep their parameters in the sensor and panel modules; until those are in,
// nothing is written and the caller is told so.
int configure_input_device(const device_infor_class&, const device_parame_t&, uint32_t) { return -1; }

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
