// Poll route (single-bus).
#include "device/device_poll.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>

#include "common/log.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart.h"
#include "device/devParamerDb.h"
#include "device/device.h"

namespace {

// Loaded once per call in device_poll_monotonic_ms, so a change between the null test and the call
// cannot lead to calling a null pointer.
std::atomic<uint64_t (*)()> g_clock{nullptr};

// The place of the walk, kept between calls. A wired lamp goes from IDLE (query sent) to STATUS
// (answer awaited) and, with energy collection on, through ENERGY and ALARM before advance moves
// to the next record. The state has no lock of its own, and diag_initialized is touched before the
// registry lock is taken, so the route needs a single calling thread.
struct route_state_t {
    uint8_t m_status = DEVICE_ROUTE_IDLE;
    // The current record is pnext->next. Null makes the next call start a new round at the head.
    list_device_head* pnext = nullptr;  // the link before the current record
    // Counts route steps, not seconds: the energy and alarm waits add one per call that reaches
    // them.
    uint16_t time_s = 0;
    uint64_t status_query_started_ms = 0;
    uint32_t status_query_generation = 0;
    // Ties together the log lines that belong to one status query.
    uint32_t query_id = 0;
    uint8_t diag_initialized = 0;
    // Zero means that no cancel has been logged yet, so the first one is written at once.
    uint64_t last_cancel_log_ms = 0;
    uint32_t suppressed_cancels = 0;
    uint8_t pending_clear = CLEAR_DEFUALT_FLAG;  // a period rolled over while waiting for the meter
};
route_state_t g_route;

// One set flag is enough to hold the poll back before it looks at the registry.
bool bus_busy() {
    const auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.deviceContrlFlag || f.deviceRfContrlFlag || f.panelContrlFlag || f.sensorContrlFlag ||
           f.getDeviceParamerFlag;
}

// Returns what the send returned, or 0 when the frame could not be packed. The last payload byte
// is the DALI address byte: short address 5 becomes 11, shifted up one bit with the low bit set to
// mark a command.
int write_bank_query(uint8_t type, uint8_t bank, uint8_t offset, uint8_t count, uint8_t addr) {
    const uint8_t p[5] = {type, bank, offset, count, static_cast<uint8_t>(addr * 2 + 1)};
    uint8_t f[24];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, 0x7092, p, sizeof p, f, sizeof f);
    return n ? dali_send_direct(f, static_cast<uint16_t>(n)) : 0;
}

// Ends a lamp's turn without energy or alarm data, both when collection is off from the start and
// when it is switched off halfway. It does not move on; the callers call advance next.
void reset_energy_step(route_state_t& s, public_device_t* r) {
    s.m_status = DEVICE_ROUTE_IDLE;
    s.time_s = 0;
    r->energyFlag = 0;
    r->alarmInfoFlag = 0;
    r->mDeviceData.timeOpen = 0;
}

// Moves past the current record; true when that was the last one.
bool advance(route_state_t& s, list_device_head* cur, public_device_t* head, device_status_bak_t& out) {
    // The record just finished becomes the link before the next one, which is how pnext is read on
    // the next call.
    s.pnext = cur;
    // The list is a ring through the head, so a next link equal to the head marks the last record.
    if (cur->next == &head->node_device) {
        out.bakType |= POLL_BAK_ROUND_END;
        LOG_DEBUG("[%s] end....\n", "get_device_onoffline_route");
        s.pnext = nullptr;
        return true;
    }
    return false;
}

// Compares addresses and never reads through link, so it may be given a pointer to a record that
// has since been freed. The head itself is not found here; the caller tests for it first.
bool in_list(public_device_t* head, list_device_head* link) {
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        if (n == link) return true;
    return false;
}

// Compares the record's stored date with the local time and zeroes the counters of a period that
// has changed. The tests run one after another and a later match replaces the flag: at midnight
// from the 14th to the 15th both hour and day match, energyWrite and dayEnergy go to zero, and the
// flag ends as CLEAR_DAY_FLAG.
void roll_periods(public_device_t* r, const struct tm& t, device_status_bak_t& out) {
    device_data_class& d = r->mDeviceData;
    device_iot_data_class& io = r->mDeviceIotData;
    const uint16_t year = static_cast<uint16_t>(t.tm_year + 1900);
    if (year != 0 && year != d.recordYear) {
        d.recordYear = year;
        io.energyWrite = io.dayEnergy = io.monthEnergy = io.yearEnergy = 0;
        out.clearEnergyFlag = CLEAR_YEAR_FLAG;
    }
    if (t.tm_hour != d.recordHour) {
        d.recordHour = static_cast<uint8_t>(t.tm_hour);
        io.energyWrite = 0;
        out.clearEnergyFlag = CLEAR_HOUR_FLAG;
    }
    if (t.tm_mday != d.recordDay) {
        d.recordDay = static_cast<uint8_t>(t.tm_mday);
        io.dayEnergy = io.energyWrite = 0;
        out.clearEnergyFlag = CLEAR_DAY_FLAG;
    }
    if (t.tm_mon + 1 != d.recordMon) {
        // tm_mon runs from 0 to 11, recordMon from 1 to 12.
        d.recordMon = static_cast<uint8_t>(t.tm_mon + 1);
        io.monthEnergy = io.dayEnergy = io.energyWrite = 0;
        out.clearEnergyFlag = CLEAR_MON_FLAG;
    }
}

// Minutes since the last estimate of this lamp, from the monotonic clock (so an interval across
// minute 0 of the hour is not lost); -1 when the estimate only starts now.
double minutes_since_estimate(public_device_t* r, uint64_t now) {
    const uint64_t last = r->energyStampMs;
    // Stored before the checks, so a refused interval still makes the next one start from here.
    r->energyStampMs = now;
    // Zero stands for no earlier stamp or a failed clock. The last test keeps the unsigned
    // subtraction below from wrapping; a difference of 90000 ms gives 1.5 minutes.
    if (last == 0 || now == 0 || now < last) return -1;
    return static_cast<double>(now - last) / 60000.0;
}

// Books one lamp's energy, then asks for its alarm block. STATUS set energyFlag to 0x10 before
// asking the meter; 0x11 takes the metered branch, which uses energyNew as it stands while the
// lamp is lit. With another value the step waits, then estimates from the lamp's power figures and
// dimmer level.
void energy_step(route_state_t& s, public_device_t* r, device_status_bak_t& out) {
    r->alarmInfoFlag = 0;
    const time_t now = device_now();
    struct tm t {};
    localtime_r(&now, &t);
    // The roll can happen on a step that returns no energy values yet: keep it for the step
    // that does, so that the caller sees which period began.
    roll_periods(r, t, out);
    if (out.clearEnergyFlag) s.pending_clear = out.clearEnergyFlag;
    out.clearEnergyFlag = CLEAR_DEFUALT_FLAG;
    device_iot_data_class& io = r->mDeviceIotData;
    device_data_class& d = r->mDeviceData;
    const device_paramer_t& p = r->device_paramer;
    const uint64_t mono = device_poll_monotonic_ms();
    bool estimated = false;
    if (r->energyFlag == 0x11) {
        out.bakType |= POLL_BAK_ENERGY;
        s.m_status = DEVICE_ROUTE_ALARM;
        r->energyFlag = 0x10;
        s.time_s = 0;
        // At level 0 a standby estimate replaces the metered value: a standbyPower of 0.5 over 30
        // minutes gives 0.25 Wh.
        if (d.dimmer == 0) {
            const double min = minutes_since_estimate(r, mono);
            io.energyNew = min < 0 ? 0 : p.standbyPower * min / 60.0;
            d.timeBrightness = static_cast<uint16_t>(min < 0 ? 0 : min);
            estimated = true;
        } else {
            // The stamp moves although no estimate is made; otherwise the next estimate would
            // count the metered time a second time.
            r->energyStampMs = mono;
        }
    } else {
        // The first nine steps only wait for the meter, and the tenth books an estimate.
        if (++s.time_s <= 9) return;
        out.bakType |= POLL_BAK_ENERGY;
        s.time_s = 0;
        s.m_status = DEVICE_ROUTE_ALARM;
        LOG_DEBUG("[%s]device dimmer:%d", "get_device_onoffline_route", d.dimmer);
        LOG_DEBUG("[%s]maxPower:%.2f,standbyPower:%.2f", "get_device_onoffline_route", p.maxPower, p.standbyPower);
        const double min = minutes_since_estimate(r, mono);
        const uint8_t dim = d.dimmer > 100 ? 100 : d.dimmer;
        // Level 50 with a maxPower of 20 over 6 minutes gives 0.5 * 20 * 6 / 60 = 1 Wh. Level 0
        // uses the standby power instead.
        if (min < 0)
            io.energyNew = 0;
        else
            io.energyNew = dim == 0 ? p.standbyPower * min / 60.0 : (dim / 100.0) * p.maxPower * min / 60.0;
        d.timeBrightness = 0;
        r->energyFlag = 0;
        estimated = true;
        LOG_DEBUG("energyNew:%.2f", io.energyNew);
    }
    // Estimates outside 0..100 Wh are no plausible step; a metered difference is real energy,
    // even after a long pause of the poll.
    if (io.energyNew < 0 || (estimated && io.energyNew > 100.0)) {
        LOG_DEBUG("energyNew:%.2f", io.energyNew);
        // A refused value is booked as a small fixed amount, not dropped: an estimate of 130 Wh
        // adds 0.5 to each counter.
        io.energyNew = 0.5;
    }
    io.energyWrite += io.energyNew;
    io.yearEnergy += io.energyNew;
    io.monthEnergy += io.energyNew;
    io.dayEnergy += io.energyNew;
    // Cleared once booked, so that the same energy is not added again on the next round.
    io.energyNew = 0;
    out.clearEnergyFlag = s.pending_clear;
    s.pending_clear = CLEAR_DEFUALT_FLAG;
    out.hourEnergy = io.energyWrite;
    out.dayEnergy = io.dayEnergy;
    out.monthEnergy = io.monthEnergy;
    out.yearEnergy = io.yearEnergy;
    r->alarmInfoFlag = 0;
    LOG_DEBUG("addr:%d,energyWrite:%.2f", r->mDeviceInfor.mDevAddr, io.energyWrite);
    // Sent last, after alarmInfoFlag was cleared and the state set to ALARM, so that a flag seen
    // there belongs to this query.
    get_device_waring_infor(static_cast<uint8_t>(r->mDeviceInfor.mDevAddr));
}

}  // namespace

void device_poll_set_clock(uint64_t (*clock_ms)()) { g_clock = clock_ms; }

void device_poll_reset_for_test() { g_route = route_state_t{}; }

// Zero is also the failure result, so callers must treat it as no time at all. For example, 12 s
// and 345678901 ns give 12345 ms.
uint64_t device_poll_monotonic_ms() {
    if (auto c = g_clock.load()) return c();
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The result of the send is dropped. A query that was not sent or not answered shows only in
// energyFlag not reaching 0x11, and energy_step then falls back to its estimate.
void get_dali_device_energy(uint8_t addr) {
    if (get_gateway_energy_gather_enable() == 1) write_bank_query(0x34, 0xCB, 0x04, 0x07, addr);
}

void get_device_waring_infor(uint8_t addr) {
    if (get_gateway_energy_gather_enable() == 1) write_bank_query(0x35, 0xCD, 0x04, 0x19, addr);
}

// Never waits for the bus or the registry: a busy flag or a held lock ends the call with an empty
// result. The caller must look at bakType, because the device fields are filled even on a step
// with nothing to report. routeStatusFlag of gDaliCmdFlagObj is set only by calls that get through
// the switch.
device_status_bak_t get_device_onoffline_route() {
    device_status_bak_t out{};
    route_state_t& s = g_route;
    if (!s.diag_initialized) {
        s.diag_initialized = 1;
        FLOG(HISTORY_TYPE_DEVICE, "[POLL][INIT] timeout_ms:%u failure_limit:%u", POLL_STATUS_TIMEOUT_MS,
             POLL_FAILURE_LIMIT);
    }
    if (bus_busy()) {
        // The first call after the bus is free again starts at the head of the list, not at the
        // record reached before.
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        return out;
    }
    if (!device_public.public_device_mutex) return out;
    if (device_trylock_entry() != 0) {
        LOG_DEBUG("[%s]----err:%d,tryLockCount:%d", "get_device_onoffline_route", EBUSY, 1);
        return out;
    }
    public_device_t* head = public_device_mutex.public_device;
    if (!head || head->node_device.next == &head->node_device) {
        s.m_status = DEVICE_ROUTE_IDLE;
        s.pnext = nullptr;
        if (head) out.bakType = POLL_BAK_ROUND_END;
        device_unlock_entry();
        return out;
    }
    // The lock was free between calls, so the saved record may have been removed. This must come
    // before pnext->next is read; a vanished link restarts the round.
    if (s.pnext && s.pnext != &head->node_device && !in_list(head, s.pnext)) s.pnext = nullptr;
    if (gDaliCmdFlagObj.resetGetStatusFlag || !s.pnext) {
        // A query cut short by a reset is only logged: deviceOnoffCount stays as it is, because
        // the lamp did not get its full time to answer.
        if (s.m_status == DEVICE_ROUTE_STATUS && s.pnext && s.pnext->next != &head->node_device) {
            const device_infor_class& d = device_of(s.pnext->next)->mDeviceInfor;
            FLOG(HISTORY_TYPE_DEVICE, "[POLL][CANCEL] reason:poll_reset id:%u ch:%u addr:%u misses:%u counted:0",
                 s.query_id, d.channel, d.mDevAddr, device_of(s.pnext->next)->deviceOnoffCount);
        }
        gDaliCmdFlagObj.resetGetStatusFlag = 0;
        s.time_s = 0;
        s.m_status = DEVICE_ROUTE_IDLE;
        s.pnext = &head->node_device;
    }
    list_device_head* cur = s.pnext->next;
    public_device_t* r = device_of(cur);
    device_infor_class& dev = r->mDeviceInfor;
    out.mDeviceInfor.mDevType = dev.mDevType;
    out.mDeviceInfor.channel = dev.channel;
    out.mDeviceInfor.mDevAddr = dev.mDevAddr;
    const bool energyOn = get_gateway_energy_gather_enable() == 1;
    switch (s.m_status) {
        case DEVICE_ROUTE_IDLE: {
            // The state stays IDLE, so the same record is tried again on the next call.
            if (uart_dali_bank_query_busy()) break;
            if (!is_gear_type(dev.mDevType)) {
                r->onoffline = 1;
                advance(s, cur, head, out);
                break;
            }
            // A radio node is not on the wired bus: a wired query at its address would credit
            // the wired lamp there.
            if (dev.channel >= 5) {
                advance(s, cur, head, out);
                break;
            }
            LOG_DEBUG("[%s]dev type:%04X,devAddr:%d", "get_device_onoffline_route", dev.mDevType, dev.mDevAddr);
            // Changed parameters are stored at the start of the lamp's turn, with the registry
            // lock held, so several changes between two turns cost one write.
            if (r->updateParamerFlag) {
                if (dev.mDevType == 0x0102 && r->updatCCTStepFlag) {
                    r->updatCCTStepFlag = 0;
                    update_cct_step_paramer_db(dev, r->device_paramer.cctStep);
                }
                insert_dev_paramer_db(dev, r->device_paramer);
                r->updateParamerFlag = 0;
            }
            s.time_s = 0;
            s.m_status = DEVICE_ROUTE_STATUS;
            // Cleared before the query goes out; a flag left by an earlier answer would otherwise
            // pass for the reply to this one.
            r->routeStatusFlag = 0;
            r->updateFlag = 0;
            ++s.query_id;
            const uint8_t ac = static_cast<uint8_t>(dev.mDevAddr * 2 + 1);
            const uint8_t p[4] = {0x66, 0x90, ac, 0x90};
            uint8_t f[16];
            const size_t n = mcu_frame_pack(0xA1, 0x1A, 0x7091, p, sizeof p, f, sizeof f);
            // Keeps a leftover error of an earlier call out of the failure log.
            errno = 0;
            const int w = dali_send_direct(f, static_cast<uint16_t>(n));
            // The generation with the query counted: any later frame moves it on.
            s.status_query_generation = uart_dali_get_tx_generation();
            const char* reason = nullptr;
            if (w != static_cast<int>(n)) {
                reason = "uart_write";
            } else {
                s.status_query_started_ms = device_poll_monotonic_ms();
                // Without a start time the timeout could not be measured, so the lamp is skipped
                // as if the write had failed. Neither case counts as a miss.
                if (s.status_query_started_ms == 0) reason = "clock_error";
            }
            if (reason) {
                s.m_status = DEVICE_ROUTE_IDLE;
                LOG_DEBUG("poll query not sent,addr:%d,written:%d,expected:%d,misses:%d", dev.mDevAddr, w,
                          static_cast<int>(n), r->deviceOnoffCount);
                FLOG(HISTORY_TYPE_DEVICE,
                     "[POLL][SEND_FAIL] reason:%s id:%u ch:%u addr:%u bytes:%d/%u errno:%d misses:%u counted:0", reason,
                     s.query_id, dev.channel, dev.mDevAddr, w, static_cast<unsigned>(n), errno, r->deviceOnoffCount);
                advance(s, cur, head, out);
            }
            break;
        }
        case DEVICE_ROUTE_STATUS: {
            // The answer is tested before the generation and the timeout, so a reply still counts
            // when another frame went out or the 500 ms ran out before this step.
            if (r->routeStatusFlag) {
                r->routeStatusFlag = 0;
                s.m_status = DEVICE_ROUTE_IDLE;
                s.time_s = 0;
                r->deviceOnoffCount = 0;
                // Set before the meter is asked, so that a later 0x11 stands for this query's
                // answer.
                r->energyFlag = 0x10;
                if (energyOn) {
                    get_dali_device_energy(static_cast<uint8_t>(dev.mDevAddr));
                    s.m_status = DEVICE_ROUTE_ENERGY;
                } else {
                    reset_energy_step(s, r);
                    advance(s, cur, head, out);
                }
                break;
            }
            const uint32_t gen = uart_dali_get_tx_generation();
            if (gen == s.status_query_generation) {
                const uint64_t now = device_poll_monotonic_ms();
                // A failed clock keeps waiting instead of counting a miss. With a start at 10000
                // the miss is counted from 10500 on.
                if (now == 0 || now < s.status_query_started_ms + POLL_STATUS_TIMEOUT_MS) break;
                s.m_status = DEVICE_ROUTE_IDLE;
                // Stops at the limit, so a lamp that stays silent for long cannot make the counter
                // overflow.
                if (r->deviceOnoffCount < POLL_FAILURE_LIMIT) ++r->deviceOnoffCount;
                LOG_DEBUG("addr:%d,deviceOnoffCount:%d", dev.mDevAddr, r->deviceOnoffCount);
                // A lamp already offline is still queried in each round, but its timeouts no
                // longer fill the history.
                if (r->onoffline)
                    FLOG(HISTORY_TYPE_DEVICE,
                         "[POLL][TIMEOUT] id:%u ch:%u addr:%u type:%04X wait_ms:%llu limit_ms:%u misses:%u/%u tx:%u",
                         s.query_id, dev.channel, dev.mDevAddr, dev.mDevType,
                         static_cast<unsigned long long>(now - s.status_query_started_ms), POLL_STATUS_TIMEOUT_MS,
                         r->deviceOnoffCount, POLL_FAILURE_LIMIT, gen);
                // Reported once, on the change: the first two misses leave the lamp online, the
                // third clears onoffline, and later timeouts find it already cleared.
                if (r->deviceOnoffCount >= POLL_FAILURE_LIMIT && r->onoffline) {
                    r->cheakFlag = 1;
                    r->mDeviceData.timeOpen = 0;
                    r->onoffline = 0;
                    out.bakType |= POLL_BAK_OFFLINE;
                    out.value[0] = 0;
                    LOG_DEBUG("[%s] addr:%d offline", "get_device_onoffline_route", dev.mDevAddr);
                    FLOG(HISTORY_TYPE_DEVICE,
                         "[POLL][OFFLINE] reason:status_reply_timeout id:%u ch:%u addr:%u type:%04X misses:%u/%u "
                         "query_sent:1",
                         s.query_id, dev.channel, dev.mDevAddr, dev.mDevType, r->deviceOnoffCount, POLL_FAILURE_LIMIT);
                    FLOG(HISTORY_TYPE_DEVICE, "addr:%d offline", dev.mDevAddr);
                }
                advance(s, cur, head, out);
                break;
            }
            // Another frame went out after the query: an answer could not be told apart.
            s.m_status = DEVICE_ROUTE_IDLE;
            // The walk does not move on and no miss is counted: the next call sends this lamp a
            // new query.
            s.time_s = 0;
            const uint64_t now = device_poll_monotonic_ms();
            // At most one such line in ten seconds; those left out are counted and shown as
            // skipped in the next line.
            if (s.last_cancel_log_ms == 0 || now >= s.last_cancel_log_ms + 10000) {
                FLOG(HISTORY_TYPE_DEVICE,
                     "[POLL][CANCEL] reason:bus_tx_changed id:%u ch:%u addr:%u tx:%u->%u skipped:%u counted:0",
                     s.query_id, dev.channel, dev.mDevAddr, s.status_query_generation, gen, s.suppressed_cancels);
                // Zero would read as never logged, so a failed clock is stored as 1.
                s.last_cancel_log_ms = now ? now : 1;
                s.suppressed_cancels = 0;
            } else {
                ++s.suppressed_cancels;
            }
            break;
        }
        case DEVICE_ROUTE_ENERGY:
            // Collection can be switched off between two steps, so it is tested again here and in
            // the alarm step.
            if (!energyOn) {
                reset_energy_step(s, r);
                advance(s, cur, head, out);
                break;
            }
            // Steps spent on a running bank query do not count towards the wait in energy_step.
            if (uart_dali_bank_query_busy()) break;
            energy_step(s, r, out);
            break;
        case DEVICE_ROUTE_ALARM:
            if (!energyOn) {
                reset_energy_step(s, r);
                advance(s, cur, head, out);
                break;
            }
            if (uart_dali_bank_query_busy()) break;
            // Ends with the alarm answer or on the fifth counted step. A missing answer is no
            // miss, and the walk moves on either way.
            if (r->alarmInfoFlag || ++s.time_s >= 5) {
                r->alarmInfoFlag = 0;
                s.m_status = DEVICE_ROUTE_IDLE;
                s.time_s = 0;
                advance(s, cur, head, out);
            }
            break;
        default:
            s.m_status = DEVICE_ROUTE_IDLE;
            break;
    }
    device_unlock_entry();
    gDaliCmdFlagObj.routeStatusFlag = 1;
    return out;
}
