// Device configuration of the single-bus program.
#include "device/device_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_sql.h"
#include "platform/db_change.h"
#include "platform/text.h"

namespace {

// Capacity of one thread's batch in bytes. config_data_package stops at 12 bytes less, so at most
// 1488 bytes, or 744 two-byte entries, wait for one frame.
constexpr int kBatchSize = 1500;

// Entries gathered over several configure_device calls until a call with cmd 0 sends them as a
// single frame.
struct batch_t {
    uint8_t data[kBatchSize];
    uint16_t len = 0;
    // Sum of the counts the callers pass in, not worked out from len; at the flush it is both the
    // frame's entry count and its pacing.
    uint16_t cmdNumber = 0;
};
// One caller's configuration at a time: a thread's entries stay apart from another's.
thread_local batch_t t_config;

// Gear types the configuration accepts; XY-colour lamps (0x0104) are configured like the others.
bool configurable(uint16_t t) { return is_gear_type(t); }

// Default limits for a kelvin value of 0: coolest 100 mirek, warmest 1000 mirek (no limit), the
// same for one device, a group and all devices.
uint16_t limit_mirek(uint16_t kelvin, bool cool) { return dali_mirek_of_kelvin(kelvin, cool ? 100 : 1000); }

using Frames = mcu_pairs_t<64>;

// Packs one set of pairs and queues it, bypassing the batch. The callers here pass the number of
// pairs as pacing: 3 for a DTR store, 6 for a colour limit, 13 for the driving current. A frame
// that does not pack is not queued.
void send_queued(uint16_t cmd, const Frames& f, uint16_t pacing) {
    uint8_t frame[2 + sizeof f.b + MCU_FRAME_OVERHEAD];
    const size_t n =
        mcu_pairs_frame_pack(0xA1, 0x1A, cmd, f.count, f.b, static_cast<uint16_t>(f.n), frame, sizeof frame);
    if (n) dali_send_queued(frame, static_cast<uint16_t>(n), pacing);
}

// The colour-temperature step: A3 step, then the DT8 step command twice, written at once.
void send_cct_step(uint8_t X, uint8_t step) {
    // C1 08 must come right before the X EF pair, because it enables device type 8 for the command
    // that follows. The frame goes out directly, so it overtakes entries still waiting in the
    // batch.
    const uint8_t payload[] = {0x00, 0x00, 0xA3, step, 0xC1, 0x08, X, 0xEF, X, 0xEF};
    uint8_t frame[32];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, MCU_CMD_FORWARD_16, payload, sizeof payload, frame, sizeof frame);
    if (n) dali_send_direct(frame, static_cast<uint16_t>(n));
}

// Loads the value into DTR0 and sends the store command twice, since DALI gear ignores a
// configuration command received once. Short address 5 with fade time 4 gives A3 04, 0B 2E, 0B 2E.
void dtr_twice(Frames& f, uint8_t X, uint8_t value, uint8_t op) {
    f.add(0xA3, value);
    f.add(X, op);
    f.add(X, op);
}

// The selector goes to DTR2 and the mirek value to DTR1 (high) and DTR0 (low); all three must be
// loaded before F2 stores them. For 370 mirek, 0x0172, the pairs are C3 01 and A3 72. Selectors 0
// to 3 are cool, warm, physical cool and physical warm.
void limit(Frames& f, uint8_t X, uint8_t selector, uint16_t mirek) {
    f.add(0xC5, selector);
    f.add(0xC3, static_cast<uint8_t>(mirek >> 8));
    f.add(0xA3, static_cast<uint8_t>(mirek));
    f.add(0xC1, 0x08);
    f.add(X, 0xF2);
    f.add(X, 0xF2);
}

// Caps at 1000 just as store() does, so the level sent and the value kept in the record come from
// the same number.
uint8_t level_of(uint16_t tenths) { return dali_arc_of_tenths(std::min<uint16_t>(tenths, 1000)); }

// The new values into a record (every path).
void store(device_paramer_t& r, const device_paramer_t& p, uint32_t cmd, uint16_t type, bool* cctStep) {
    // Fields whose bit is clear keep the record's old value, so the caller may leave them unset in
    // p. UPDATE_ADDR is not handled here; change_address does that.
    if (cmd & UPDATE_FADE_TIME) r.fadeTime = p.fadeTime;
    if (cmd & UPDATE_FADE_RATE) r.fadeRate = p.fadeRate;
    if (cmd & UPDATE_POWER_STATE) r.powerStatus = p.powerStatus;
    if (cmd & UPDATE_SYSTEMFAIL_STATE) r.systemFailStatus = p.systemFailStatus;
    if (cmd & UPDATE_MAX_BRIGHTNESS) r.maxBrightness = std::min<uint16_t>(p.maxBrightness, 1000);
    if (cmd & UPDATE_MIN_BRIGHTNESS) r.minBrightness = std::min<uint16_t>(p.minBrightness, 1000);
    if (cmd & UPDATE_COOL_CCT) r.coolCCT = p.coolCCT;
    if (cmd & UPDATE_WARM_CCT) r.warmCCT = p.warmCCT;
    if (cmd & UPDATE_PHY_COOL_CCT) r.phyCoolCCT = p.phyCoolCCT;
    if (cmd & UPDATE_PHY_WARM_CCT) r.phyWarmCCT = p.phyWarmCCT;
    if (cmd & UPDATE_STANDBY_POWER) r.standbyPower = p.standbyPower;
    if (cmd & UPDATE_MAX_POWER) r.maxPower = p.maxPower;
    if (cmd & UPDATE_WARING_RUNNING_TIME) r.runningTimeMax = p.runningTimeMax;
    if (cmd & UPDATE_WARING_TEMPERTURE) r.tempMax = p.tempMax;
    if (cmd & UPDATE_TEMP_THRESHOLDS) r.tempThreshold = p.tempThreshold;
    if (cmd & UPDATE_RUNTEIM_THRESHOLDS) r.runningTimeThreshold = p.runningTimeThreshold;
    if (cmd & UPDATE_DRIVE_CURRENT) r.drivingCurrent = p.drivingCurrent;
    *cctStep = (cmd & UPDATE_CCT_STEP) && type == 0x0102;
    // The step is taken by type 0x0102 alone. The flag tells store_records to write it with its
    // own database call and to mark it separately.
    if (*cctStep) r.cctStep = p.cctStep;
}

// The new values of each record stored in one change; the records take them (and are marked
// as stored) only once it is on disk. False, nothing taken, when it failed. The caller holds the
// registry's lock.
bool store_records(const std::vector<public_device_t*>& records, const device_paramer_t& p, uint32_t cmd) {
    // The new values are built in copies, so a failed commit leaves the live records as they were.
    // next and steps run parallel to records by index.
    std::vector<device_paramer_t> next;
    std::vector<bool> steps;
    for (public_device_t* r : records) {
        bool cctStep = false;
        next.push_back(r->device_paramer);
        store(next.back(), p, cmd, r->mDeviceInfor.mDevType, &cctStep);
        steps.push_back(cctStep);
    }
    {
        // The writers of the device files are serialised: no other statement joins the change.
        std::lock_guard<std::recursive_mutex> writer(devsql::write_mutex());
        // Declared after the writer lock, so it is destroyed before that lock is released and no
        // other writer can slip in between.
        db_change change(paramerSql);
        for (size_t i = 0; i < records.size(); ++i) {
            insert_dev_paramer_db(records[i]->mDeviceInfor, next[i]);
            // The colour-temperature step is saved by a call of its own, inside the same change,
            // so both are committed together.
            if (steps[i]) update_cct_step_paramer_db(records[i]->mDeviceInfor, next[i].cctStep);
        }
        if (change.commit() != SQLITE_OK) return false;
    }
    // Reached only after a successful commit; from here memory catches up with the disk.
    for (size_t i = 0; i < records.size(); ++i) {
        records[i]->device_paramer = next[i];
        records[i]->updateParamerFlag = 1;
        if (steps[i]) records[i]->updatCCTStepFlag = 1;
    }
    return true;
}

// Matches type, channel and the full 16-bit address, not just the short address in the low byte.
// It takes no lock, so the pointer holds only while the registry cannot change.
public_device_t* find_record(const device_infor_class& d) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return nullptr;
    // The list is circular and its head is no device, so the walk starts behind the head and ends
    // on coming back to it. An empty list runs the body zero times.
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.mDevType == d.mDevType && r->mDeviceInfor.channel == d.channel &&
            r->mDeviceInfor.mDevAddr == d.mDevAddr)
            return r;
    }
    return nullptr;
}

// Whether another record of the class holds the short address on the channel.
bool address_taken(const public_device_t* self, uint16_t addr) {
    // No null check is needed, as self was found in this list.
    public_device_t* head = public_device_mutex.public_device;
    const bool gear = is_gear_type(self->mDeviceInfor.mDevType);
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        const public_device_t* r = device_of(n);
        if (r == self || r->mDeviceInfor.channel != self->mDeviceInfor.channel) continue;
        // Gear and input devices have separate address spaces: gear 5 and input device 5 may share
        // a channel.
        if (is_gear_type(r->mDeviceInfor.mDevType) != gear) continue;
        if ((r->mDeviceInfor.mDevAddr & 0xFF) == addr) return true;
    }
    // The maps also catch an address marked as used that has no record. The L word holds 0 to 31
    // and the H word 32 to 63, so address 40 is bit 8 of H.
    const uint32_t map = addr < 32 ? (gear ? device_public.gearAddrL : device_public.deviceAddrL)
                                   : (gear ? device_public.gearAddrH : device_public.deviceAddrH);
    const bool inMap = (map >> (addr % 32)) & 1u;
    // The device's own address is marked too and must not count as taken.
    return inMap && (self->mDeviceInfor.mDevAddr & 0xFF) != addr;
}

// Moving 5 to 40 clears bit 5 of the L word and sets bit 8 of the H word. The caller has already
// checked that to is at most 63.
void move_addr_bits(bool gear, uint16_t from, uint16_t to) {
    uint32_t& fromMap = from < 32 ? (gear ? device_public.gearAddrL : device_public.deviceAddrL)
                                  : (gear ? device_public.gearAddrH : device_public.deviceAddrH);
    // The old low byte can be above 63, which has no bit in the maps; then there is nothing to
    // clear.
    if (from < 64) fromMap &= ~(1u << (from % 32));
    uint32_t& toMap = to < 32 ? (gear ? device_public.gearAddrL : device_public.deviceAddrL)
                              : (gear ? device_public.gearAddrH : device_public.deviceAddrH);
    toMap |= 1u << (to % 32);
}

// A new short address: 0..63 and free on the bus, else refused. The stored rows follow.
bool change_address(public_device_t* r, uint16_t to, uint8_t kind) {
    // A reference into the live record, so the assignment to mDevAddr further down re-addresses
    // the device in the registry.
    device_infor_class& d = r->mDeviceInfor;
    const uint16_t from = d.mDevAddr & 0xFF;
    // The range test must come first: address_taken would fold 70 onto bit 6 of the H word, which
    // belongs to address 38.
    if (to > 63 || address_taken(r, to)) {
        FLOG(HISTORY_TYPE_DEVICE, "[CONFIG][ADDR_REFUSED] type:%04X addr:%u target:%u", d.mDevType, from, to);
        return false;
    }
    // Already there: no bus traffic and no database work.
    if (to == from) return true;
    LOG_DEBUG("modify addr:%d-->%d", from, to);
    // kind is 1 for gear and 2 for input devices, as configure_device passes it.
    modify_addr_to_new_addr(static_cast<uint8_t>(from), static_cast<uint8_t>(to), 80, kind);
    // A copy of the old key, needed by the three database calls that follow; the high byte of the
    // address is kept, so 0x0305 moved to 9 becomes 0x0309.
    const device_infor_class old = d;
    // The parameter row is deleted here rather than re-keyed. For gear, store_records writes it
    // again under the new address right after this method returns.
    delete_dev_paramer_db(old);
    rekey_device_db(old, static_cast<uint16_t>((d.mDevAddr & 0xFF00) | to));
    rekey_cct_step_db(old, static_cast<uint16_t>((d.mDevAddr & 0xFF00) | to));
    d.mDevAddr = static_cast<uint16_t>((d.mDevAddr & 0xFF00) | to);
    r->device_paramer.address = static_cast<uint8_t>(to);
    move_addr_bits(is_gear_type(d.mDevType), from, to);
    // Input devices leave configure_device without reaching store_records, so their parameter row
    // is written back here.
    if (!is_gear_type(d.mDevType)) insert_dev_paramer_db(d, r->device_paramer);
    return true;
}

// The record is stored first; the frames join the batch only once it is on disk. -1 when the
// record could not be stored (nothing sent).
int configure_device(const device_infor_class& info, const device_paramer_t& p, uint32_t cmd) {
    // The registry lock is held to the end, because r is used until the last frame is built. Each
    // early return has to release it.
    device_lock_entry();
    public_device_t* r = find_record(info);
    // An unknown device counts as done and returns 0; -1 is kept for a failed store.
    if (!r) {
        device_unlock_entry();
        return 0;
    }
    const uint16_t type = r->mDeviceInfor.mDevType;
    // Input devices take a new short address and nothing else; other bits in cmd are ignored for
    // them.
    if (is_input_type(type)) {
        if (cmd & UPDATE_ADDR) change_address(r, p.address, 2);
        device_unlock_entry();
        LOG_DEBUG("[%s] end...", "device_configure");
        return 0;
    }
    if (!configurable(type)) {
        device_unlock_entry();
        return 0;
    }
    // Must precede both the store and the address byte below, so that rows and frames use the new
    // address. After a refusal the remaining settings still go to the old one.
    if (cmd & UPDATE_ADDR) change_address(r, p.address, 1);
    // Runs even when cmd holds just UPDATE_ADDR, which restores the parameter row that
    // change_address deleted.
    if (!store_records({r}, p, cmd)) {
        device_unlock_entry();
        return -1;
    }
    // DALI address byte for a command to one short address: address 5 gives 11, or 0x0B.
    const uint8_t AC = static_cast<uint8_t>((r->mDeviceInfor.mDevAddr & 0x3F) * 2 + 1);
    Frames f;
    if (cmd & UPDATE_FADE_TIME) dtr_twice(f, AC, p.fadeTime, 0x2E);
    if (cmd & UPDATE_FADE_RATE) dtr_twice(f, AC, p.fadeRate, 0x2F);
    if (cmd & UPDATE_POWER_STATE) dtr_twice(f, AC, p.powerStatus, 0x2D);
    if (cmd & UPDATE_SYSTEMFAIL_STATE) dtr_twice(f, AC, p.systemFailStatus, 0x2C);
    if (cmd & UPDATE_MAX_BRIGHTNESS) dtr_twice(f, AC, level_of(p.maxBrightness), 0x2A);
    if (cmd & UPDATE_MIN_BRIGHTNESS) dtr_twice(f, AC, level_of(p.minBrightness), 0x2B);
    // At most six settings of three pairs, 18 in all, well within the 64 of Frames. They wait in
    // the batch until device_configure is called with cmd 0.
    if (f.count) config_data_package(f.b, static_cast<uint16_t>(f.n), f.count, 1);
    // cool picks the default for a kelvin value of 0: 100 mirek for the two cool limits, 1000 for
    // the two warm ones.
    const struct {
        uint32_t bit;
        uint8_t selector;
        uint16_t kelvin;
        bool cool;
    } limits[] = {{UPDATE_COOL_CCT, 0, p.coolCCT, true},
                  {UPDATE_WARM_CCT, 1, p.warmCCT, false},
                  {UPDATE_PHY_COOL_CCT, 2, p.phyCoolCCT, true},
                  {UPDATE_PHY_WARM_CCT, 3, p.phyWarmCCT, false}};
    for (const auto& l : limits)
        if (cmd & l.bit) {
            Frames lf;
            limit(lf, AC, l.selector, limit_mirek(l.kelvin, l.cool));
            config_data_package(lf.b, static_cast<uint16_t>(lf.n), lf.count, 1);
        }
    if ((cmd & UPDATE_CCT_STEP) && type == 0x0102) send_cct_step(AC, p.cctStep);
    // Channels from 5 up are radio, where this memory write has no counterpart. The frame is
    // queued on its own and does not wait for the batch.
    if ((cmd & UPDATE_DRIVE_CURRENT) && r->mDeviceInfor.channel < 5)
        device_send_driving_current_to_address(3, AC, p.drivingCurrent);
    device_unlock_entry();
    LOG_DEBUG("[%s] end...", "device_configure");
    return 0;
}

// Group (T = 2, address byte G) and broadcast (T = 1, FF) frames, sent at once.
void send_shared(uint8_t T, uint8_t X, uint16_t channel, uint8_t rfAddr, const device_paramer_t& p, uint32_t cmd) {
    // 0x0701 for a broadcast and 0x0702 for a group; single devices use 0x0703.
    const uint16_t code = static_cast<uint16_t>(0x0700 | T);
    const bool rf = channel >= 5;
    const auto& m = device_model_ops();
    // Two-byte values go high byte first: 4000 K is 0x0FA0, sent as 0F A0. One-byte values use the
    // second element of b. A model without a radio hook sends nothing.
    auto rf_send = [&](uint16_t rfCmd, uint16_t v, bool two) {
        const uint8_t b[2] = {static_cast<uint8_t>(two ? v >> 8 : v), static_cast<uint8_t>(v)};
        if (m.rf_command) m.rf_command(channel, rfAddr, rfCmd, two ? b : b + 1, two ? 2 : 1);
    };
    const struct {
        uint32_t bit;
        uint8_t selector;
        uint16_t kelvin;
        bool cool;
    } limits[] = {{UPDATE_COOL_CCT, 0, p.coolCCT, true},
                  {UPDATE_WARM_CCT, 1, p.warmCCT, false},
                  {UPDATE_PHY_COOL_CCT, 2, p.phyCoolCCT, true},
                  {UPDATE_PHY_WARM_CCT, 3, p.phyWarmCCT, false}};
    for (const auto& l : limits) {
        if (!(cmd & l.bit)) continue;
        // Radio takes the cool and warm limits in kelvin, unconverted; the physical limits have no
        // radio command here and are passed over.
        if (rf) {
            if (l.selector == 0) rf_send(0x121, l.kelvin, true);
            if (l.selector == 1) rf_send(0x122, l.kelvin, true);
            continue;
        }
        Frames f;
        limit(f, X, l.selector, limit_mirek(l.kelvin, l.cool));
        send_queued(code, f, 6);
    }
    // Sends one value by wire or radio. An rfCmd of 0 means that radio has no such command, which
    // is just logged.
    auto one = [&](uint32_t bit, uint8_t value, uint8_t op, uint16_t rfCmd) {
        if (!(cmd & bit)) return;
        if (rf) {
            if (rfCmd)
                rf_send(rfCmd, value, false);
            else
                LOG_DEBUG("[%s] no radio command for %02X", "device_configure", op);
            return;
        }
        Frames f;
        dtr_twice(f, X, value, op);
        send_queued(code, f, 3);
    };
    if (cmd & UPDATE_FADE_TIME) LOG_DEBUG("fadeTime:%d", p.fadeTime);
    one(UPDATE_FADE_TIME, p.fadeTime, 0x2E, 0x105);
    if (cmd & UPDATE_FADE_RATE) LOG_DEBUG("fadeTime:%d", p.fadeTime);
    one(UPDATE_FADE_RATE, p.fadeRate, 0x2F, 0);
    one(UPDATE_POWER_STATE, p.powerStatus, 0x2D, 0);
    // The conversion to an arc level happens before the split, so radio receives the level too,
    // not the tenths.
    one(UPDATE_MAX_BRIGHTNESS, level_of(p.maxBrightness), 0x2A, 0x101);
    one(UPDATE_MIN_BRIGHTNESS, level_of(p.minBrightness), 0x2B, 0x102);
    one(UPDATE_SYSTEMFAIL_STATE, p.systemFailStatus, 0x2C, 0);
    if ((cmd & UPDATE_CCT_STEP) && !rf) send_cct_step(X, p.cctStep);
    if ((cmd & UPDATE_DRIVE_CURRENT) && !rf) device_send_driving_current_to_address(T, X, p.drivingCurrent);
}

// Every record first, in one change; the broadcast goes only once they are on disk.
int configure_broadcast(const device_infor_class& info, const device_paramer_t& p, uint32_t cmd) {
    // The lock covers collecting and storing. It is released before sending, as send_shared works
    // from p and touches no record.
    device_lock_entry();
    std::vector<public_device_t*> records;
    public_device_t* head = public_device_mutex.public_device;
    // The request's channel does not filter this walk; it decides between wire and radio in
    // send_shared.
    if (head)
        for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
            public_device_t* r = device_of(n);
            if (configurable(r->mDeviceInfor.mDevType)) records.push_back(r);
        }
    // With no gear registered the list is empty, and the broadcast still goes out if the empty
    // change commits.
    const bool stored = store_records(records, p, cmd);
    device_unlock_entry();
    if (!stored) return -1;
    send_shared(1, 0xFF, info.channel, 255, p, cmd);
    LOG_DEBUG("[%s] end...", "device_configure");
    return 0;
}

int configure_group(const device_infor_class& info, const device_paramer_t& p, uint32_t cmd) {
    const auto& m = device_model_ops();
    // A model without groups leaves this hook null; the request then ends with 0.
    if (!m.find_local_group) {
        printf("[%s]-->group is null\n", "device_configure");
        return 0;
    }
    // The group lock is taken before the registry lock and released after it. Other code that
    // needs both must keep this order to avoid a deadlock.
    if (m.entry_lock_group) m.entry_lock_group();
    // Stays 0xFF unless the lookup fills it in, and so fails the test for DALI groups 0 to 15.
    uint8_t daliGroup = 0xFF;
    char name[64] = {0};
    // Kept per thread rather than on the stack. Entries from earlier calls remain in it, so only
    // the first count elements mean anything.
    static thread_local device_infor_class members[64];
    int count = 0;
    const uint8_t id = static_cast<uint8_t>(info.mDevAddr & 0xFF);
    const int found = m.find_local_group(info.channel, id, &daliGroup, name, sizeof name, members, 64, &count);
    int rc = 0;
    if (found == 1 && daliGroup < 16) {
        LOG_DEBUG("group id:%d", id);
        LOG_DEBUG("groupName:%s", name);
        // The members' records first, in one change; the group frames go only once they are on disk.
        std::vector<public_device_t*> records;
        device_lock_entry();
        // The second bound guards the array should the lookup report more members than it has room
        // for.
        for (int i = 0; i < count && i < 64; ++i) {
            LOG_DEBUG("devType:%04X", members[i].mDevType);
            LOG_DEBUG("address:%d", members[i].mDevAddr);
            // The members are copies, so the live record is looked up for each. Members without a
            // record, or that are not gear, are left out of the store.
            public_device_t* r = find_record(members[i]);
            if (r && configurable(r->mDeviceInfor.mDevType)) records.push_back(r);
        }
        const bool stored = store_records(records, p, cmd);
        device_unlock_entry();
        // The group address byte is 0x81 plus twice the DALI group, so group 3 gives 0x87. Radio
        // uses the group id plus 128 instead: id 3 becomes 131.
        if (stored)
            send_shared(2, static_cast<uint8_t>(0x81 + 2 * daliGroup), info.channel, static_cast<uint8_t>(id + 128), p,
                        cmd);
        else
            rc = -1;
    } else if (found == 1) {
        // Without a DALI group of its own the group has no address on the bus.
        FLOG(HISTORY_TYPE_DEVICE, "[CONFIG][GROUP_REFUSED] id:%u reason:no_dali_group", id);
    } else if (found < 0) {
        printf("[%s]-->group is null\n", "device_configure");
    }
    // All paths after the lock come through here, so a new early return above would leave the
    // groups locked.
    if (m.entry_unlock_group) m.entry_unlock_group();
    return rc;
}

}  // namespace

// With flag set the entries are appended and the new length is returned; with flag 0 the batch is
// sent and emptied. The batch belongs to the thread, so the flush must come from the thread that
// added the entries.
int config_data_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmdNo, uint8_t flag) {
    batch_t& b = t_config;
    LOG_DEBUG("[%s]---------flag:%d,len:%d", "config_data_package", flag, len);
    if (flag) {
        // An empty, odd-sized or non-fitting piece is refused whole, and the unchanged length is
        // returned. The sum is formed as int, so it cannot wrap before the comparison.
        if (!dataBuf || len == 0 || len % 2 || b.len + len > kBatchSize - 12) return b.len;
        std::memcpy(b.data + b.len, dataBuf, len);
        b.len = static_cast<uint16_t>(b.len + len);
        b.cmdNumber = static_cast<uint16_t>(b.cmdNumber + cmdNo);
        return b.len;
    }
    // A flush with nothing gathered sends no frame.
    if (b.len == 0) return 0;
    LOG_DEBUG("cmdNumber:%d", b.cmdNumber);
    uint8_t frame[kBatchSize + MCU_FRAME_OVERHEAD];
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, 0x0703, b.cmdNumber, b.data, b.len, frame, sizeof frame);
    if (n) dali_send_queued(frame, static_cast<uint16_t>(n), b.cmdNumber);
    // Cleared whether or not the frame could be packed, so the next batch starts empty.
    b.len = 0;
    b.cmdNumber = 0;
    return 0;
}

int device_configure(device_infor_class info, device_paramer_t p, uint32_t cmd) {
    LOG_DEBUG("device type:%04X,addr:%d,channel:%d", info.mDevType, info.mDevAddr, info.channel);
    LOG_DEBUG("cmd:%04X", cmd);
    // Closes a series of calls: configure_device only gathers most of its frames, and this call
    // sends them.
    if (cmd == 0) {
        config_data_package(nullptr, 0, 0, 0);
        return 0;
    }
    // A short address belongs to one device, so a request with this bit skips the broadcast and
    // group paths even if the type names them.
    const bool addr = cmd & UPDATE_ADDR;
    if ((info.mDevType == 0xFFFE || info.mDevType == 0xFFFF) && !addr) return configure_broadcast(info, p, cmd);
    if (info.mDevType == 0x0401 && !addr) return configure_group(info, p, cmd);
    return configure_device(info, p, cmd);
}

// Writes the current into memory bank 0x80 of the gear. DTR1 picks the bank once, DTR0 picks the
// location, 0x81 sent twice enables writing, and C9 writes a byte. 0x55 into location 2 unlocks
// the bank, so it must precede the two value bytes.
int device_send_driving_current_to_address(uint8_t frameType, uint8_t X, uint16_t drivingCurrent) {
    // Tenfold value, high byte to 0xF0 and low byte to 0xF1: 35 becomes 350, or 0x015E, written as
    // 01 and 5E. Inputs up to 6553 fit into the 16 bits.
    const uint16_t v = static_cast<uint16_t>(drivingCurrent * 10);
    Frames f;
    f.add(0xC3, 0x80);
    f.add(0xA3, 0x02);
    f.add(X, 0x81);
    f.add(X, 0x81);
    f.add(0xC9, 0x55);
    f.add(0xA3, 0xF0);
    f.add(X, 0x81);
    f.add(X, 0x81);
    f.add(0xC9, static_cast<uint8_t>(v >> 8));
    f.add(0xA3, 0xF1);
    f.add(X, 0x81);
    f.add(X, 0x81);
    f.add(0xC9, static_cast<uint8_t>(v));
    send_queued(static_cast<uint16_t>(0x0700 | frameType), f, 13);
    return 0;
}

// The way back for the value written above: addr is the address byte, twice the short address plus
// one, and data holds the two bytes, high first.
void update_device_driving_current(uint8_t addr, const uint8_t* data) {
    if (!data) return;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    device_lock_entry();
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        // The walk does not stop at the first match, so gear with this short address is updated on
        // each channel.
        if (!is_gear_type(r->mDeviceInfor.mDevType) || (r->mDeviceInfor.mDevAddr & 0xFF) * 2 + 1 != addr) continue;
        r->device_paramer.drivingCurrent = static_cast<uint16_t>((data[0] * 256 + data[1]) / 10);
        // Undoes the factor of ten: 01 5E is 350 and gives 35.
        r->paramerInit = 1;
        r->updateParamerFlag = 1;
    }
    device_unlock_entry();
}

void device_cct_step_init(device_infor_class d, uint8_t stepValue) {
    if (!public_device_mutex.public_device) {
        LOG_DEBUG("no find device");
        return;
    }
    public_device_t* r = find_record(d);
    // Changes memory alone: nothing is written to the database and no update flag is set. Other
    // types are left untouched.
    if (r && r->mDeviceInfor.mDevType == 0x0102) r->device_paramer.cctStep = stepValue;
}

void update_device_paramer(device_infor_class d, device_paramer_t p) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head || head->node_device.next == &head->node_device) {
        LOG_DEBUG("no find device");
        return;
    }
    device_lock_entry();
    if (public_device_t* r = find_record(d)) {
        // Just the two thresholds are copied; the other fields of p are ignored and nothing is
        // stored on disk.
        r->device_paramer.tempThreshold = p.tempThreshold;
        r->device_paramer.runningTimeThreshold = p.runningTimeThreshold;
    }
    device_unlock_entry();
}

bool update_device_name(device_infor_class d) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head || head->node_device.next == &head->node_device) {
        LOG_DEBUG("no find device");
        return true;
    }
    // d is a private copy, so the name can be terminated here before it is stored and copied as a
    // string.
    d.devName[sizeof d.devName - 1] = 0;
    // Disk first: if the store fails, the registry keeps the old name and the caller gets false.
    if (insert_devicedb(d) != 0) return false;
    device_lock_entry();
    if (public_device_t* r = find_record(d)) {
        // Clears the whole field, so no tail of a longer old name remains behind the new one.
        std::memset(r->mDeviceInfor.devName, 0, sizeof r->mDeviceInfor.devName);
        safe_str_copy(r->mDeviceInfor.devName, sizeof r->mDeviceInfor.devName, d.devName);
    }
    device_unlock_entry();
    return true;
}

void set_device_status_enable(device_infor_class d, uint8_t status) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head || head->node_device.next == &head->node_device) {
        LOG_DEBUG("no find device");
        return;
    }
    device_lock_entry();
    // An unknown device is silently ignored.
    if (public_device_t* r = find_record(d)) r->mDeviceIotData.status = status;
    device_unlock_entry();
}

device_iot_data_class get_device_data_status(device_infor_class d) {
    device_iot_data_class out{};
    LOG_DEBUG("[%s]type:%04X---addr:%d,channel:%d", "get_device_data_status", d.mDevType, d.mDevAddr, d.channel);
    if (!public_device_mutex.public_device) {
        LOG_DEBUG("no find device");
        return out;
    }
    device_lock_entry();
    if (public_device_t* r = find_record(d)) {
        // A copy taken under the lock, so the caller can read it after the lock is released. flag
        // is set on the copy, not in the record, and tells a found device from the empty result.
        out = r->mDeviceIotData;
        out.flag = 1;
        FLOG(HISTORY_TYPE_DEVICE, "[%s]type:%04X,addr:%d,channel:%d,bright_value:%d", "get_device_data_status",
             d.mDevType, d.mDevAddr, d.channel, out.bright_value);
    }
    device_unlock_entry();
    return out;
}
