// Presence and online polling, energy gathering and read-backs (see device_poll.h).
#include "device/device_poll.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "bacnet/bacnet.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_poll.h"
#include "dali/dali_search.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "dali/uart2.h"
#include "device/device_decode.h"
#include "device/device_search.h"
#include "energy/energy.h"

namespace {

uint64_t real_now_ms() { return poll_monotonic_ms(); }
void real_local_time(struct tm* out) {
    time_t now = time(nullptr);
    localtime_r(&now, out);
}
const device_poll_ops_t real_ops = {real_now_ms, real_local_time};
// Null selects real_ops. The pointer is atomic, so the table can be exchanged while a poll step
// reads it.
std::atomic<const device_poll_ops_t*> test_ops{nullptr};

// Chooses the function member by member: a table that fills only now_ms still gets the real
// local_time. The pointer is loaded once, so the test for null and the returned function come from
// the same table.
template <typename F>
F op(F device_poll_ops_t::*member) {
    const device_poll_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

std::atomic<uint8_t> gateway_poll_abort_requested{0};

// Calls a step waits at most for its answer.
constexpr int kEnergyWaitCalls = 10;
// Counted for each of the two banks separately, because diag_step clears time_s when it asks for
// the second one. Calls made while the bank reader is still busy do not count either.
constexpr int kDiagWaitCalls = 20;
// A status answer that neither comes nor times out (a query the runtime could not register)
// is given up after this many calls, so one device never holds the walk.
constexpr int kStatusWaitCalls = 40;
constexpr int kReadbackWaitCalls = 10;
// A radio node's presence answer, counted from the moment its query went out.
constexpr int kRadioWaitCalls = 10;

// ---- the walk ----
struct walk_t {
    // Step of the current device: 0 sends the status query, 1 waits for its answer, 2 waits for
    // the energy bank, 3 and 4 wait for the first and second diagnostics bank.
    int m_status;
    // Counts calls spent in the current step, not seconds, so each change of step has to clear it.
    int time_s;
    bool walking;
    // Both pointers lead into the registry lists and are kept between calls, so they hold only as
    // long as iterator_generation equals public_bus_device_generation.
    bus_channel_t* curChannel;
    channel_device_t* pDevice;
    uint32_t iterator_generation;
    // One bit per address for each channel: an input device with several records at one address is
    // asked once a round.
    uint64_t inputQueried[POLL_CHANNELS];
    uint32_t rf_ticket;  // the radio presence query in flight
};
walk_t walk;

// ---- presence ----
uint32_t lastRevision;
// 0 means that no device list has been seen yet, which get_dali_presence_change tells apart from a
// changed list.
uint32_t listGeneration;

// ---- read-back ----
int readback_step;
// The request being served, kept from step 0 to step 1: type in bytes 0 and 1, channel in 3,
// address in 4. Byte 5 is passed on into the query.
uint8_t readback_req[16];
int readback_wait;

bool is_gear(const channel_device_t* d) { return is_gear_type(d->mDeviceInfor.mDevType); }
// Channels 0 to 4 are wired DALI; a higher number is reached through the radio module.
bool on_bus(uint16_t channel) { return channel <= 4; }
// DALI address byte of a short address with the lowest bit set, which marks a command: address 5
// gives 11.
uint8_t addr_byte(const channel_device_t* d) { return static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1); }
int presence_polled(uint16_t channel) { return channel < POLL_CHANNELS && poll_presence_supported(static_cast<uint8_t>(channel)); }

// Leaves inputQueried and iterator_generation alone; with walking false the next step goes through
// walk_start, which sets both afresh.
void walk_reset() {
    walk.m_status = 0;
    walk.time_s = 0;
    walk.walking = false;
    walk.curChannel = nullptr;
    walk.pDevice = nullptr;
}

// Needs the registry mutex held, since it reads the list heads. pDevice stays null when the first
// channel has no devices; the route then lets walk_next look for the next channel that has some.
void walk_start() {
    walk.walking = true;
    walk.m_status = 0;
    walk.time_s = 0;
    walk.iterator_generation = public_bus_device_generation.load();
    walk.curChannel = public_bus_device.bus_channel;
    walk.pDevice = walk.curChannel ? walk.curChannel->channel_device : nullptr;
    memset(walk.inputQueried, 0, sizeof walk.inputQueried);
}

// Moves to the next device; at the end of the last channel the round is over (bit 0x10).
void walk_next(device_status_bak_t& r) {
    walk.m_status = 0;
    walk.time_s = 0;
    if (walk.pDevice) walk.pDevice = walk.pDevice->next;
    // Passes over channels without devices. curChannel becomes null after the last one, which ends
    // the loop with pDevice null.
    while (!walk.pDevice) {
        if (!walk.curChannel) break;
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "[%s] channel[%d] end...!\n",
                       "get_device_onoffline_route", walk.curChannel->channel);
        walk.curChannel = walk.curChannel->next;
        if (!walk.curChannel) break;
        walk.pDevice = walk.curChannel->channel_device;
    }
    // The reset clears walking, so the call after the one that reports the round end begins a new
    // round at the first channel.
    if (!walk.pDevice) {
        r.bakType |= POLL_BAK_ROUND_END;
        walk_reset();
    }
}

// The caller keeps n within dataBuf; the payloads built here are 4 to 7 bytes long. Background
// frames are the walk's own traffic, as opposed to the direct frame of the read-back.
int send_background(uint16_t cmd, const uint8_t* payload, uint16_t n) {
    DaliWriteFrame_t f{};
    f.cmdFlag = DALI_SEND_BACKGROUND;
    f.cmdHeader1 = 0xA3;
    f.cmdHeader2 = 0x3A;
    f.cmd = cmd;
    f.dataLength = n;
    memcpy(f.dataBuf, payload, n);
    return dali_bus_cmd_send(f);
}

void bank_read(const channel_device_t* d, uint8_t tag, uint8_t bank, uint8_t offset, uint8_t length) {
    const uint8_t p[7] = {0x00, static_cast<uint8_t>(d->mDeviceInfor.channel), addr_byte(d), tag, bank, offset, length};
    send_background(MCU_CMD_BANK_READ, p, sizeof p);
}

// Asks only for the first diagnostics bank. diag_step asks for 206 once this one has come.
void diagnostics_read(channel_device_t* d) { bank_read(d, 0x35, 205, 3, 26); }

// Sends the device's status query; false when the device is skipped.
bool query_device(channel_device_t* d) {
    const device_infor_class& i = d->mDeviceInfor;
    const uint16_t ch = i.channel;
    const bool gear = is_gear(d);
    const bool input = i.dt == 2 && ch < POLL_CHANNELS;
    // Such a record has no status query. It counts as online at once unless the presence polling
    // of its channel decides that.
    if (!gear && !input) {
        if (!presence_polled(ch)) d->onoffline = 1;
        return false;
    }
    // With address 5 this tests bit 5. The bit was set by an earlier record of the same address in
    // this round, so that query is not repeated.
    if (input && (walk.inputQueried[ch] >> (i.mDevAddr & 63) & 1)) return false;
    if (gear && !on_bus(ch)) {
        // A radio node is asked through the radio module; its answer sets onoffline again. Its
        // status reports (which set updateFlag) stay as they are: nothing else would restore it.
        uint32_t ticket = 0;
        if (controlRfCmdTicket(_rf_frame_t{ch, static_cast<uint8_t>(i.mDevAddr), 0x0301, 0}, nullptr, 0, &ticket) < 0)
            return false;  // no radio module: the node is left as it is
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "[%s]channel:%d,mDevAddr:%d",
                       "get_device_onoffline_route", ch, i.mDevAddr);
        // Cleared so that a 1 found later can only come from an answer to this query. cheakFlag
        // still holds what was last reported, so the clearing itself reports nothing.
        d->onoffline = 0;
        walk.rf_ticket = ticket;
        return true;
    }
    d->updateFlag = 0;
    append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "[%s]channel:%d,mDevAddr:%d", "get_device_onoffline_route",
                   ch, i.mDevAddr);
    const uint8_t a = addr_byte(d);
    if (gear) {
        const uint8_t p[4] = {0x00, static_cast<uint8_t>(ch), a, 0x90};
        send_background(MCU_CMD_GEAR_QUERY, p, sizeof p);
    } else {
        const uint8_t p[5] = {0x00, static_cast<uint8_t>(ch), a, 0xFE, 0x30};
        send_background(MCU_CMD_DEVICE_QUERY, p, sizeof p);
        // Marked when the query goes out, not when it is answered, so a silent input device costs
        // one wait a round however many records share its address.
        walk.inputQueried[ch] |= 1ull << (i.mDevAddr & 63);
    }
    return true;
}

void go_offline_once(channel_device_t* d, device_status_bak_t& r) {
    const device_infor_class& i = d->mDeviceInfor;
    // Drops the start of the running energy interval, so the time spent offline is not charged
    // when the device answers again.
    d->mDeviceData.timeOpen = 0;
    d->onoffline = 0;
    d->deviceOnoffCount = 0;
    // Reported once: a device already reported offline says nothing more until it answers.
    if (d->cheakFlag) return;
    // Remembers that the offline state was reported. It is cleared with the online report, so the
    // two reports alternate.
    d->cheakFlag = 1;
    append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "[%s]channel:%d, addr:%d offline",
                   "get_device_onoffline_route", i.channel, i.mDevAddr);
    LOG_INFO("channel:%d,addr:%d offline", i.channel, i.mDevAddr);
    update_bacnet_device_fault_status(*d);
    r.mDeviceInfor = i;
    r.value[0] = 0;
    r.bakType |= POLL_BAK_ONOFFLINE;
}

// One missed answer is tolerated; the second in a row takes the device offline. An answer in
// between sets the count back to 0, so miss, answer, miss reports nothing.
void count_miss(channel_device_t* d, device_status_bak_t& r) {
    d->deviceOnoffCount = static_cast<uint8_t>(d->deviceOnoffCount + 1);
    LOG_INFO("channel:%d,addr:%d,deviceOnoffCount:%d", d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr,
             d->deviceOnoffCount);
    if (d->deviceOnoffCount >= 2) go_offline_once(d, r);
}

// A radio node: online once its presence answer came, a miss after the wait. Its energy and
// diagnostics live in memory banks the radio commands do not reach, so the walk goes on.
void radio_answer_step(channel_device_t* d, device_status_bak_t& r) {
    if (!rf_command_done(walk.rf_ticket)) return;  // the query still waits for the module
    // query_device cleared onoffline when it sent the query, so it is still 0 here until the node
    // has answered. The wait is counted only after the command is done, so a long queue at the
    // radio module is not taken for a silent node.
    if (!d->onoffline) {
        if (++walk.time_s < kRadioWaitCalls) return;
        count_miss(d, r);
        walk_next(r);
        return;
    }
    d->deviceOnoffCount = 0;
    // Only a node that was reported offline is reported online; one that simply keeps answering
    // leaves r unchanged.
    if (d->cheakFlag) {
        d->cheakFlag = 0;
        update_bacnet_device_fault_status(*d);
        r.mDeviceInfor = d->mDeviceInfor;
        r.value[0] = 1;
        r.bakType |= POLL_BAK_ONOFFLINE;
    }
    walk_next(r);
}

// Waits for the answer to the status query and counts a miss or marks the device online.
void answer_step(channel_device_t* d, device_status_bak_t& r, uint64_t now) {
    const device_infor_class& i = d->mDeviceInfor;
    const uint16_t ch = i.channel;
    append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s] ROUTE_STATUS channel:%d,devAddr:%d",
                   "get_device_onoffline_route", ch, i.mDevAddr);
    if (!on_bus(ch)) {
        radio_answer_step(d, r);
        return;
    }
    // 0 means still waiting, a negative value no answer, a positive one an answer. The walk's own
    // limit below is turned into a negative value so that both ways of failing share one branch.
    int res = poll_status_result(static_cast<uint8_t>(ch), addr_byte(d), now);
    if (res == 0 && ++walk.time_s >= kStatusWaitCalls) res = -2;
    const bool gear = is_gear(d);
    const bool presence = presence_polled(ch);
    if (res == 0) return;
    if (res < 0) {
        // Only gear on a channel without presence polling counts a miss here. Where presence
        // polling runs, get_dali_presence_change sets the offline state, and counting here as well
        // would give two sources for it.
        if (!gear || presence) {
            poll_status_cancel();
        } else {
            count_miss(d, r);
        }
        walk_next(r);
        return;
    }
    d->deviceOnoffCount = 0;
    // Arms the energy step: 16 stands until the counter value is in, which energy_step recognises
    // by 17.
    d->energyFlag = 16;
    if (!presence) {
        d->onoffline = 1;
        if (d->cheakFlag) {
            d->cheakFlag = 0;
            update_bacnet_device_fault_status(*d);
            r.mDeviceInfor = i;
            r.value[0] = 1;
            r.bakType |= POLL_BAK_ONOFFLINE;
        }
    }
    // Input devices have no energy or diagnostics step, so their turn ends with the status answer.
    if (!gear) {
        walk_next(r);
        return;
    }
    walk.time_s = 0;
    // With gathering on, the diagnostics follow after the energy step. With it off, the interval
    // state is cleared as well, so that the time until gathering is switched on again is not
    // charged later.
    if (get_gateway_energy_gather()) {
        walk.m_status = 2;
        bank_read(d, 0x34, 203, 4, 7);
    } else {
        d->energyFlag = 0;
        d->mDeviceData.timeOpen = 0;
        d->alarmInfoFlag = 0;
        walk.m_status = 3;
        diagnostics_read(d);
    }
}

// Works across the full hour: from minute 50 to minute 5 gives (5 - 50 + 60) % 60 = 15. The result
// lies between 0 and 59, so whole hours do not show in it.
uint16_t minutes_since(uint16_t from, int minute) { return static_cast<uint16_t>((minute - from + 60) % 60); }

// Period bookkeeping by the local time; the period that began (clear_energy_flag_e).
uint8_t energy_periods(channel_device_t* d, const struct tm& t) {
    device_data_class& st = d->mDeviceData;
    device_iot_data_class& iot = d->mDeviceIotData;
    const uint16_t year = static_cast<uint16_t>(t.tm_year + 1900);
    const uint8_t mon = static_cast<uint8_t>(t.tm_mon + 1), day = static_cast<uint8_t>(t.tm_mday),
                  hour = static_cast<uint8_t>(t.tm_hour);
    uint8_t clear = CLEAR_DEFUALT_FLAG;
    if (st.recordYear == 0) {
        // First gathering of a record that has no date yet: the totals it carries are the ones
        // loaded for today, so they are kept; the new year's rows are made sure of.
        clear = CLEAR_YEAR_FLAG;
    } else if (year != st.recordYear) {
        // The largest period is tested first, because a smaller one may look unchanged: May of one
        // year and May of the next have the same month. A new period also clears the shorter ones
        // within it; energyWrite is the total of the hour.
        iot.yearEnergy = iot.monthEnergy = iot.dayEnergy = iot.energyWrite = 0;
        clear = CLEAR_YEAR_FLAG;
    } else if (mon != st.recordMon) {
        iot.monthEnergy = iot.dayEnergy = iot.energyWrite = 0;
        clear = CLEAR_MON_FLAG;
    } else if (day != st.recordDay) {
        iot.dayEnergy = iot.energyWrite = 0;
        clear = CLEAR_DAY_FLAG;
    } else if (hour != st.recordHour) {
        iot.energyWrite = 0;
        clear = CLEAR_HOUR_FLAG;
    }
    // Stored only after the comparisons, which need the date of the previous gathering.
    st.recordHour = hour;
    st.recordDay = day;
    st.recordMon = mon;
    st.recordYear = year;
    return clear;
}

void fill_energy(const channel_device_t* d, device_status_bak_t& r, uint8_t clear) {
    const device_iot_data_class& iot = d->mDeviceIotData;
    r.mDeviceInfor = d->mDeviceInfor;
    r.hourEnergy = iot.energyWrite;
    r.dayEnergy = iot.dayEnergy;
    r.monthEnergy = iot.monthEnergy;
    r.yearEnergy = iot.yearEnergy;
    r.clearEnergyFlag = clear;
    r.bakType |= POLL_BAK_ENERGY;
}

// Reads and stores the energy of a gear that answered.
void energy_step(channel_device_t* d, device_status_bak_t& r) {
    device_data_class& st = d->mDeviceData;
    device_iot_data_class& iot = d->mDeviceIotData;
    const device_parame_t& p = d->device_paramer;
    d->alarmInfoFlag = 0;
    struct tm t {};
    op(&device_poll_ops_t::local_time)(&t);
    const int minute = t.tm_min;
    double inc = 0;
    bool diag = true;
    // 17 means the counter value has arrived and energyNew holds the increment. It is set back to
    // 16 so the same reading is not taken twice.
    if (d->energyFlag == 17) {
        d->energyFlag = 16;
        // The counter measured what the gear used, on or off.
        inc = iot.energyNew;
        // With a working counter the interval is tracked only while dimmer is 0; timeBrightness
        // then receives the minutes since the previous reading.
        if (st.dimmer) {
            st.timeOpen = 0;
        } else if (st.timeOpen == 0) {
            st.timeOpen = static_cast<uint16_t>(minute);
        } else {
            LOG_DEBUG("[%s]curTime:%d timeOpen:%d", "get_device_onoffline_route", minute, st.timeOpen);
            st.timeBrightness = minutes_since(st.timeOpen, minute);
            st.timeOpen = static_cast<uint16_t>(minute);
            LOG_DEBUG("[%s]addr:%d timeBrightness:%d", "get_device_onoffline_route", d->mDeviceInfor.mDevAddr,
                      st.timeBrightness);
        }
    } else if (++walk.time_s >= kEnergyWaitCalls) {
        // The counter did not answer, so the energy is estimated from time. The first such call
        // has no start minute and only sets it; the estimate begins with the next one.
        if (st.timeOpen == 0) {
            st.timeOpen = static_cast<uint16_t>(minute);
            // The switch-off estimate of device control is still owed.
            inc = iot.energyNew;
            diag = false;
        } else {
            const uint16_t minutes = minutes_since(st.timeOpen, minute);
            st.timeOpen = static_cast<uint16_t>(minute);
            // Watts times hours. At dimmer 50, maxPower 40 and 15 minutes: 0.5 * 40 * 15 / 60 = 5
            // Wh. Switched off, the standby power is charged for the minutes and energyNew is
            // added.
            if (st.dimmer)
                inc = st.dimmer / 100.0 * p.maxPower * minutes / 60.0;
            else
                inc = minutes / 60.0 * p.standbyPower + iot.energyNew;
        }
        st.timeBrightness = 0;
        d->energyFlag = 0;
    } else {
        return;
    }
    // Must come before the increment is added, or a new period would clear it at once. The
    // increment counts wholly for the period that has begun: one gathered at 14:05 for the time
    // since 13:50 goes to hour 14.
    const uint8_t clear = energy_periods(d, t);
    if (std::isfinite(inc) && inc > 0 &&
        !energy_accumulate_checked(&iot.energyWrite, &iot.dayEnergy, &iot.monthEnergy, &iot.yearEnergy, inc))
        LOG_INFO("discard energy increment:%.3f", inc);
    // The increment is used up whether it was added or discarded, so it cannot enter the next
    // gathering again.
    iot.energyNew = 0;
    d->energyCounterGuard.pending_wh = 0;
    // Reported even when the increment is 0, so that the change of period in clear still gets
    // through.
    fill_energy(d, r, clear);
    walk.time_s = 0;
    walk.m_status = 3;
    if (diag) diagnostics_read(d);
}

// Waits for the two diagnostics banks, the second asked once the first has come.
void diag_step(channel_device_t* d, device_status_bak_t& r) {
    // Both banks announce themselves by the same flag; m_status tells which one was awaited. It is
    // cleared before the second request so that the first answer cannot pass for the second.
    if (d->alarmInfoFlag) {
        d->alarmInfoFlag = 0;
        if (walk.m_status == 3) {
            bank_read(d, 0x35, 206, 3, 30);
            walk.m_status = 4;
            walk.time_s = 0;
        } else {
            walk_next(r);
        }
        return;
    }
    // A missing bank is no miss for the device, which has already answered its status query; the
    // walk just moves on.
    if (++walk.time_s >= kDiagWaitCalls) {
        if (!d->next)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s]alarm timeout channel:%dend...!\n",
                           "get_device_onoffline_route", d->mDeviceInfor.channel);
        walk_next(r);
    }
}

// Stops whatever the walk has in flight on the bus.
void cancel_in_flight() {
    poll_status_cancel();
    poll_bank_cancel();
}

// These jobs may change the device list or need the bus to themselves, so the walk is dropped
// altogether, whereas control_running only holds it at its current device.
bool search_or_delete_running() {
    auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.keyResetFlag || f.onlineSearchDevice || f.deleteHandleFlag || mqttSearchBusFlag.load();
}

bool control_running() {
    auto& f = gDaliCmdFlagObj;
    return f.mqttContrlFlag || f.sensorContrlFlag || f.panelContrlFlag || f.uartFrameFlag || f.getDeviceParamerFlag;
}

}  // namespace

// The table is kept by pointer, not copied, so it must outlive its use. nullptr brings back the
// real clock.
void device_poll_ops_set(const device_poll_ops_t* ops) { test_ops.store(ops); }

void device_poll_reset() {
    walk_reset();
    memset(walk.inputQueried, 0, sizeof walk.inputQueried);
    walk.iterator_generation = 0;
    lastRevision = 0;
    listGeneration = 0;
    readback_step = 0;
    readback_wait = 0;
    gateway_poll_abort_requested.store(0);
}

// Cancels what is on the bus at once but leaves the walk as it is; the next call of
// get_device_onoffline_route takes the flag and puts the device back to step 0.
void gateway_poll_request_abort() {
    gateway_poll_abort_requested.store(1);
    gDaliCmdFlagObj.routeStatusFlag = 0;
    cancel_in_flight();
}

// Clears only the interval and counter state. The hour, day, month and year totals stay.
void reset_device_energy_gather_runtime() {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next)
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            d->energyFlag = 0;
            d->mDeviceData.timeOpen = 0;
            d->mDeviceData.timeBrightness = 0;
            d->mDeviceIotData.energyNew = 0;
            d->energyCounterGuard = energy_counter_guard_t{};
        }
}

// Returns at most one change per call, so it has to be called again until bakType stays 0. With
// three devices changed in one snapshot, three calls deliver them and the fourth notes the
// revision as done.
device_status_bak_t get_dali_presence_change() {
    device_status_bak_t r{};
    if (mqttSearchBusFlag.load() || gDaliCmdFlagObj.onlineSearchDevice || dali_search_bus_exclusive_is_active() ||
        dali_search_transaction_is_active() || gDaliCmdFlagObj.deleteHandleFlag || gDaliCmdFlagObj.upgradeMcuFlag) {
        poll_presence_set_paused(1);
        return r;
    }
    poll_presence_set_paused(0);
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return r;
    const uint32_t gen = public_bus_device_generation.load();
    // The first list seen is simply adopted. After a later change the presence states may belong
    // to devices that were removed or replaced, so they are gathered anew before anything is
    // compared.
    if (gen != listGeneration) {
        const bool first = listGeneration == 0;
        listGeneration = gen;
        if (!first) {
            poll_presence_reset();
            return r;
        }
    }
    poll_presence_snapshot_t snap;
    poll_presence_snapshot(&snap);
    if (snap.revision == lastRevision) return r;
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next) {
        if (ch->channel >= POLL_CHANNELS) continue;
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            const device_infor_class& i = d->mDeviceInfor;
            if (i.mDevAddr >= POLL_ADDRESSES || (i.dt != 1 && i.dt != 2)) continue;
            const uint8_t state = snap.state[ch->channel][i.dt == 1 ? 0 : 1][i.mDevAddr];
            if (state == POLL_PRESENCE_UNKNOWN) continue;
            const uint8_t present = state == POLL_PRESENCE_PRESENT ? 1 : 0;
            // Nothing to report only if both the state and the last report agree with the
            // snapshot. Both are set below, so the next call passes over this device and finds the
            // next change.
            if (d->onoffline == present && d->cheakFlag == !present) continue;
            if (i.dt == 1 && !present) d->mDeviceData.timeOpen = 0;
            d->onoffline = present;
            d->deviceOnoffCount = 0;
            d->cheakFlag = !present;
            r.mDeviceInfor = i;
            r.value[0] = present;
            r.bakType = POLL_BAK_ONOFFLINE;
            // The copy lets the registry be released before the BACnet update, which then does not
            // hold up others waiting for the mutex.
            const channel_device_t copy = *d;
            lock.unlock();
            update_bacnet_device_fault_status(copy);
            append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "DALI 0x1401 channel:%u kind:%u address:%u online:%u",
                           static_cast<unsigned>(i.channel), i.dt == 1 ? 2u : 3u, static_cast<unsigned>(i.mDevAddr),
                           static_cast<unsigned>(present));
            return r;
        }
    }
    // Reached only when a whole pass found no difference; noting the revision earlier would lose
    // the changes still to be delivered.
    lastRevision = snap.revision;
    return r;
}

// Makes one step per call and does not block on the registry or an answer. The tests run from the
// strongest interruption to the weakest: abort, search or deletion, control traffic, then a
// registry in use. Bits in bakType tell the caller which parts of the result are filled.
device_status_bak_t get_device_onoffline_route() {
    device_status_bak_t r{};
    if (gateway_poll_abort_requested.exchange(0)) {
        // Something took the bus: what was in flight is void; the device is asked again.
        walk.m_status = 0;
        walk.time_s = 0;
        return r;
    }
    if (search_or_delete_running()) {
        cancel_in_flight();
        walk_reset();
        // A deletion is over once the poll route sees it: the walk starts afresh next round.
        gDaliCmdFlagObj.deleteHandleFlag.store(0);
        r.bakType = POLL_BAK_IDLE;
        return r;
    }
    if (control_running()) {
        // Held while commands flow; the current device is asked again once they are done.
        if (walk.m_status != 0) cancel_in_flight();
        walk.m_status = 0;
        walk.time_s = 0;
        return r;
    }
    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return r;  // a control holds the registry: no step this time
    if (!public_bus_device.bus_channel) {
        walk_reset();
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "[%s] all channel device null !!",
                       "get_device_onoffline_route");
        r.bakType = POLL_BAK_IDLE;
        return r;
    }
    // A changed generation means the kept pointers may lead to freed records, so the round starts
    // again from the list head before either is used.
    if (!walk.walking || public_bus_device_generation.load() != walk.iterator_generation) walk_start();
    if (!walk.pDevice) {
        walk_next(r);
        return r;
    }
    const uint64_t now = op(&device_poll_ops_t::now_ms)();
    // A bank read is still under way: nothing new is sent, and the wait starts over so that only
    // quiet calls count. Step 2 is left out because it makes the same test itself.
    if (on_bus(walk.pDevice->mDeviceInfor.channel) && walk.m_status != 2 && poll_bank_busy()) {
        walk.time_s = 0;
        return r;
    }
    switch (walk.m_status) {
        case 0: {
            // Poll frames wait for 500 ms of quiet after control traffic rather than being refused.
            if (!poll_background_ready(now)) return r;
            // Records that need no query are passed over within one call, so only queried devices
            // take up steps. The guard bounds the time spent here.
            int guard = 0;
            while (walk.pDevice && !query_device(walk.pDevice) && ++guard < 4096) {
                walk_next(r);
                if (r.bakType & POLL_BAK_ROUND_END) return r;
            }
            if (walk.pDevice) {
                walk.m_status = 1;
                walk.time_s = 0;
            }
            break;
        }
        case 1: answer_step(walk.pDevice, r, now); break;
        case 2:
            if (poll_bank_busy()) {
                walk.time_s = 0;
                // The read runs out by itself (3 s a step); the estimate follows then.
                return r;
            }
            energy_step(walk.pDevice, r);
            break;
        case 3:
        case 4: diag_step(walk.pDevice, r); break;
        default: walk_reset(); break;
    }
    return r;
}

// Serves one read-back request at a time in three steps: take it from the ring, send the query,
// wait for the answer. While uartFrameFlag is set the step and its wait count stand still.
void get_device_data_from_bus() {
    if (gDaliCmdFlagObj.uartFrameFlag) return;
    switch (readback_step) {
        case 0: {
            uint16_t n = 0;
            // Step 1 reads up to byte 5 of the request; a shorter one is left unserved and the
            // step stays at 0.
            if (deviceStatusFrameRead(readback_req, &n) == FRAME_RING_OK && n >= 7) readback_step = 1;
            break;
        }
        case 1: {
            const uint16_t type = static_cast<uint16_t>(readback_req[0] << 8 | readback_req[1]);
            const uint8_t ch = readback_req[3], addr = readback_req[4], mcodeHi = readback_req[5];
            DaliWriteFrame_t f{};
            f.cmdFlag = DALI_SEND_DIRECT;
            f.cmdHeader1 = 0xA3;
            f.cmdHeader2 = 0x3A;
            f.cmd = 0x2101;
            uint8_t* p = f.dataBuf;
            uint16_t n = 0;
            p[n++] = 0x00;
            p[n++] = ch;
            p[n++] = static_cast<uint8_t>(2 * addr + 1);
            p[n++] = mcodeHi;
            // Gear gets one byte more than other types, a selector for the kind of colour value, 0
            // for gear without one. The payload is thus 7 bytes for gear and 6 for the rest.
            if (is_gear_type(type)) {
                uint8_t sel = 0;
                switch (type) {
                    case DEV_TYPE_CCT: sel = 2; break;
                    case DEV_TYPE_RGB: sel = 0x60; break;
                    case DEV_TYPE_XY: sel = 1; break;
                    case DEV_TYPE_RGBW: sel = 0x80; break;
                    case DEV_TYPE_RGBWA: sel = 0xA0; break;
                    default: break;
                }
                p[n++] = sel;
            }
            p[n++] = 0xA0;
            p[n++] = 0x00;
            f.dataLength = n;
            dali_bus_cmd_send(f);
            // 1 marks a query awaiting its answer; step 2 looks for 2 as the sign that it has
            // come.
            get_status_from_bus_flag.store(1);
            readback_wait = 0;
            readback_step = 2;
            break;
        }
        case 2: {
            // Set anew on each call, because a failed exchange overwrites it with the value found.
            // The exchange clears the flag only if it is 2, so a query still waiting is not
            // disturbed.
            uint8_t done = 2;
            if (get_status_from_bus_flag.compare_exchange_strong(done, 0)) {
                readback_step = 0;
            } else if (++readback_wait >= kReadbackWaitCalls) {
                // After the last wait the request is given up without a repeat, and the next call
                // takes a new one from the ring.
                get_status_from_bus_flag.store(0);
                readback_step = 0;
            }
            break;
        }
        default: readback_step = 0; break;
    }
}
