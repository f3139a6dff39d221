// Background bus polling runtime (see dali_poll.h).
#include "dali/dali_poll.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_search.h"
#include "energy/energy.h"
#include "mqttServer/mqtt_report.h"
#include "dali/mcu_frame.h"

namespace {

// State of one short address. confirmed is what poll_presence_snapshot hands out, last_status is
// the latest raw report, and sequence counts reports so a query can tell a new one from an old
// one. awaiting is set while a query waits for its report, and misses counts absent reports in a
// row to such queries.
struct presence_entry_t {
    uint8_t confirmed, last_status, misses, awaiting;
    uint32_t sequence;
};

// The one status query being tracked; a new one replaces it. sequence and mcu_sequence hold the
// counter values from before the query was sent, so any later change means an answer came in. kind
// is 2 for gear and 3 for input devices, as in the presence reports.
struct status_query_t {
    int active;
    uint8_t channel, address, kind;
    uint32_t sequence, mcu_sequence;
    uint64_t deadline;
};

// The single bank read. active means a read is wanted, inflight that a step was handed out and its
// answer is open, complete that all expected bytes are in value. After a cancel, inflight can
// outlast active. control_until is the hold-off time and does not belong to any one read.
struct bank_query_t {
    int active, inflight, complete;
    uint8_t received, expected;
    uint64_t deadline, control_until;
    poll_bank_data_t value;
    uint8_t step_offset, step_length;
};

std::mutex poll_mutex;
// Answer counters indexed by channel, gear or input device, and address. They decide a status
// query on channels that have sent no presence report.
uint32_t replies[POLL_CHANNELS][2][POLL_ADDRESSES];
presence_entry_t presence[POLL_CHANNELS][2][POLL_ADDRESSES];
uint8_t presence_supported[POLL_CHANNELS];
int presence_paused;
uint32_t presence_revision;
status_query_t status_query;
bank_query_t bank_query;

// Accepts the 2a+1 form of a short address: bit 7 clear and bit 0 set. 0x0B passes and stands for
// address 5, so a following shift by one gives an index from 0 to 63.
bool short_addr_byte(uint8_t a) { return !(a & 0x80) && (a & 1); }

// The revision moves only on a real change, so a reader can compare revisions to see whether the
// confirmed states differ. Waiting ends either way.
void confirm_locked(presence_entry_t& e, uint8_t state) {
    if (e.confirmed != state) {
        e.confirmed = state;
        ++presence_revision;
    }
    e.awaiting = 0;
}

void clear_presence_locked() {
    memset(presence, 0, sizeof presence);
    ++presence_revision;
}

// Drops the running query. If its report is still open, misses is cleared too, because an
// unanswered query breaks the run of absent reports. If the report already came, awaiting is 0 and
// misses stays, which lets the next query supply the second absent report.
void status_cancel_locked() {
    status_query_t& q = status_query;
    if (q.active && q.channel < POLL_CHANNELS && short_addr_byte(q.address)) {
        presence_entry_t& e = presence[q.channel][q.kind == 3 ? 1 : 0][q.address >> 1];
        if (e.awaiting) {
            e.awaiting = 0;
            e.misses = 0;
        }
    }
    q.active = 0;
}

// Cancels the previous query, then records both counters as they stand now. This has to happen
// before the frame is sent, otherwise a quick answer would already be in the recorded values and
// look like silence. An address byte that is not a short address leaves no query active.
void status_begin_locked(uint8_t channel, uint8_t addr, uint64_t now, uint8_t kind) {
    status_cancel_locked();
    status_query_t& q = status_query;
    q.channel = channel;
    q.address = addr;
    q.kind = kind;
    q.deadline = now + POLL_REPLY_DEADLINE_MS;
    if (channel < POLL_CHANNELS && short_addr_byte(addr)) {
        const int k = kind == 3 ? 1 : 0;
        presence_entry_t& e = presence[channel][k][addr >> 1];
        q.active = 1;
        q.sequence = replies[channel][k][addr >> 1];
        q.mcu_sequence = e.sequence;
        e.awaiting = 1;
    } else {
        q.active = 0;
    }
}

// Takes one presence report. Here the address is the plain number 0 to 63, not the 2a+1 form used
// by the queries.
void observe_presence_locked(const uint8_t* p) {
    const uint8_t channel = p[1], addr = p[2], kind = p[3], state = p[4];
    if (channel >= POLL_CHANNELS || addr >= POLL_ADDRESSES || (kind != 2 && kind != 3)) return;
    // Reports are dropped while paused, before sequence moves, so a query made during a pause runs
    // to its deadline.
    if (presence_paused) return;
    // The first valid report switches the channel from counting replies to presence reports.
    if (!presence_supported[channel]) {
        presence_supported[channel] = 1;
        ++presence_revision;
    }
    presence_entry_t& e = presence[channel][kind - 2][addr];
    e.last_status = state;
    ++e.sequence;
    if (state == POLL_PRESENCE_PRESENT) {
        e.misses = 0;
        confirm_locked(e, POLL_PRESENCE_PRESENT);
    } else if (state == POLL_PRESENCE_ABSENT) {
        // One absent report may be a lost answer; the second in a row to a query confirms it.
        if (e.awaiting && ++e.misses >= 2) {
            e.misses = 0;
            confirm_locked(e, POLL_PRESENCE_ABSENT);
        } else {
            e.awaiting = 0;
        }
    } else {
        // Any other state settles nothing: it ends the wait and breaks a run of absent reports,
        // but leaves the confirmed state alone.
        e.misses = 0;
        e.awaiting = 0;
    }
}

// Ends the read and its open step together. control_until is left as it is, so ending a read does
// not shorten the hold-off.
void bank_end_locked() {
    bank_query.active = 0;
    bank_query.inflight = 0;
    bank_query.complete = 0;
}

void bank_reply_locked(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, const uint8_t* data,
                       uint8_t length) {
    bank_query_t& b = bank_query;
    if (!b.active || !b.inflight) return;
    const poll_bank_data_t& v = b.value;
    // Only the answer to the current step counts. For a read from offset 4 with 2 bytes received,
    // the offset must be 6; another answer is ignored and the step stays open.
    if (channel != v.channel || addr != v.address || bank != v.bank || offset != v.offset + b.received) return;
    b.inflight = 0;
    // A missing or wrong-sized answer ends the whole read. The length check also keeps the copy
    // inside the 30-byte buffer, since steps never reach past expected.
    if (!data || length != b.step_length) {
        bank_end_locked();
        return;
    }
    memcpy(b.value.data + b.received, data, length);
    b.received = static_cast<uint8_t>(b.received + length);
    if (b.received >= b.expected) b.complete = 1;
}

}  // namespace

// Monotonic time is used so that setting the wall clock neither expires nor extends deadlines.
// Returns 0 if the clock cannot be read.
uint64_t poll_monotonic_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void poll_observe_reply_frame(const uint8_t* frame, uint16_t length) {
    if (!frame || length < 4) return;
    const uint16_t cmd = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    const uint16_t n = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    // The length field counts the bytes after the 4-byte header and has to match exactly: with n =
    // 5 the frame is 9 bytes long. The branches below rely on this when they index p and d.
    if (n < 2 || static_cast<uint32_t>(n) + 4 != length) return;
    const uint8_t* p = frame + 4;  // master, channel, data...
    const uint8_t* d = p + 2;
    std::lock_guard<std::mutex> lk(poll_mutex);
    if (cmd == 0x1401 && n == 5) {
        observe_presence_locked(p);
    } else if (cmd == 0x2000 && n == 5 && d[1] == 0x90) {
        if (p[1] < POLL_CHANNELS && short_addr_byte(d[0])) ++replies[p[1]][0][d[0] >> 1];
    } else if (cmd == 0x3000 && n == 6 && d[1] == 0xFE && d[2] == 0x30) {
        if (p[1] < POLL_CHANNELS && short_addr_byte(d[0])) ++replies[p[1]][1][d[0] >> 1];
    } else if (cmd == 0x2281 && n >= 7 && d[1] == 0xC5 && n == d[4] + 7) {
        bank_reply_locked(p[1], d[0], d[2], d[3], d + 5, d[4]);
    }
}

void poll_status_begin(uint8_t channel, uint8_t addr, uint64_t now) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    status_begin_locked(channel, addr, now, 2);
}

void poll_input_status_begin(uint8_t channel, uint8_t addr, uint64_t now) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    status_begin_locked(channel, addr, now, 3);
}

// Can be called repeatedly, as the query stays active after a result. The indexes are valid
// because a query only becomes active with a checked channel and address.
int poll_status_result(uint8_t channel, uint8_t addr, uint64_t now) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    status_query_t& q = status_query;
    if (!q.active || q.channel != channel || q.address != addr) return 0;
    const int k = q.kind == 3 ? 1 : 0;
    presence_entry_t& e = presence[channel][k][addr >> 1];
    if (presence_supported[channel]) {
        // No new report yet. Past the deadline the result is -2 and not -1, and misses is cleared,
        // so silence never adds up to a confirmed absence here.
        if (e.sequence == q.mcu_sequence) {
            if (now < q.deadline) return 0;
            e.awaiting = 0;
            e.misses = 0;
            return -2;
        }
        if (e.last_status == POLL_PRESENCE_PRESENT) return 1;
        return e.last_status == POLL_PRESENCE_ABSENT ? -1 : -2;
    }
    // Without presence reports the reply counter decides. Silence past the deadline counts as
    // absent for gear, but only as a timeout for input devices.
    if (replies[channel][k][addr >> 1] != q.sequence) return 1;
    if (now < q.deadline) return 0;
    return q.kind == 2 ? -1 : -2;
}

void poll_status_cancel() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    status_cancel_locked();
}

int poll_presence_supported(uint8_t channel) {
    if (channel >= POLL_CHANNELS) return 0;
    std::lock_guard<std::mutex> lk(poll_mutex);
    return presence_supported[channel] ? 1 : 0;
}

void poll_presence_set_paused(int paused) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    const int p = paused ? 1 : 0;
    // Repeating the same setting must not wipe the table; a real change in either direction clears
    // it, so no state from before the switch survives.
    if (p == presence_paused) return;
    presence_paused = p;
    clear_presence_locked();
}

void poll_presence_snapshot(poll_presence_snapshot_t* out) {
    if (!out) return;
    std::lock_guard<std::mutex> lk(poll_mutex);
    for (int c = 0; c < POLL_CHANNELS; ++c)
        for (int k = 0; k < 2; ++k)
            for (int a = 0; a < POLL_ADDRESSES; ++a) out->state[c][k][a] = presence[c][k][a].confirmed;
    out->revision = presence_revision;
}

void poll_presence_reset() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    clear_presence_locked();
}

// Length is limited by the 30-byte buffer, and the read must end within 256 bytes: offset 254 with
// length 2 is accepted, with length 3 it is refused.
int poll_bank_start(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, uint8_t length) {
    if (channel >= POLL_CHANNELS || !short_addr_byte(addr) || length < 1 || length > 30 ||
        static_cast<unsigned>(offset) + length > 256)
        return 0;
    std::lock_guard<std::mutex> lk(poll_mutex);
    bank_query_t& b = bank_query;
    // inflight is checked as well, so no new read starts while a step of a cancelled one can still
    // be answered.
    if (b.active || b.inflight) return 0;
    b.active = 1;
    b.complete = 0;
    b.received = 0;
    b.expected = length;
    b.value = poll_bank_data_t{channel, addr, bank, offset, length, {}};
    return 1;
}

// Hands out the next step of at most 2 bytes. A read of 7 bytes from offset 4 goes out as offset
// 4, 6 and 8 with 2 bytes each, then offset 10 with 1 byte.
int poll_bank_next(uint64_t now, int control_busy, poll_bank_request_t* request) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    bank_query_t& b = bank_query;
    // Checked before active and control_busy, so an open step also expires after a cancel or
    // during control traffic. An expired step drops the whole read without a result.
    if (b.inflight) {
        if (now >= b.deadline) bank_end_locked();
        return 0;
    }
    if (!b.active || b.complete || control_busy || now < b.control_until) return 0;
    const uint8_t left = static_cast<uint8_t>(b.expected - b.received);
    b.step_offset = static_cast<uint8_t>(b.value.offset + b.received);
    b.step_length = left < 2 ? left : 2;
    b.deadline = now + POLL_REPLY_DEADLINE_MS;
    b.inflight = 1;
    if (request) *request = {b.value.channel, b.value.address, b.value.bank, b.step_offset, b.step_length};
    return 1;
}

void poll_bank_reply(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, const uint8_t* data,
                     uint8_t length) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    bank_reply_locked(channel, addr, bank, offset, data, length);
}

// Taking the result ends the read, which is what allows poll_bank_start to accept the next one.
int poll_bank_take_result(poll_bank_data_t* result) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    bank_query_t& b = bank_query;
    if (!b.active || !b.complete) return 0;
    if (result) *result = b.value;
    bank_end_locked();
    return 1;
}

void poll_bank_cancel() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    // A step in flight still runs out by itself, so its late answer cannot be taken for the next read.
    bank_query.active = 0;
    bank_query.complete = 0;
}

int poll_bank_busy() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    return bank_query.active || bank_query.inflight ? 1 : 0;
}

void poll_bank_send_failed() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    bank_end_locked();
}

void poll_control_activity(uint64_t now_ms) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    const uint64_t until = now_ms + POLL_CONTROL_HOLD_MS;
    // The hold-off only ever moves later, so an older timestamp cannot shorten it.
    if (until > bank_query.control_until) bank_query.control_until = until;
}

int poll_background_ready(uint64_t now) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    return now >= bank_query.control_until ? 1 : 0;
}

int poll_background_ready() { return poll_background_ready(poll_monotonic_ms()); }

void poll_runtime_reset() {
    std::lock_guard<std::mutex> lk(poll_mutex);
    memset(replies, 0, sizeof replies);
    memset(presence, 0, sizeof presence);
    memset(presence_supported, 0, sizeof presence_supported);
    presence_paused = 0;
    presence_revision = 0;
    status_query = status_query_t{};
    bank_query = bank_query_t{};
}

void dali_background_bank_route() {
    auto& f = gDaliCmdFlagObj;
    int busy = f.mqttContrlFlag || f.panelContrlFlag || f.sensorContrlFlag || f.uartFrameFlag || f.upgradeMcuFlag ||
               f.getDeviceParamerFlag || uartTxFramePending();
    // Background reads give way to a search and to polling being switched off. busy stops new
    // steps, yet poll_bank_next is still called below so that a step already sent can expire.
    if (!get_gateway_poll() || mqttSearchBusFlag.load() || f.onlineSearchDevice) {
        poll_bank_cancel();
        busy = 1;
    }
    poll_bank_request_t rq{};
    if (poll_bank_next(poll_monotonic_ms(), busy, &rq)) {
        const uint8_t payload[7] = {0x00, rq.channel, rq.address, 0xC5, rq.bank, rq.offset, rq.length};
        uint8_t frame[17];
        size_t n = mcu_frame_pack(0xA3, 0x3A, MCU_CMD_BANK_STEP, payload, sizeof payload, frame, sizeof frame);
        LOG_DEBUG("cmdFlag:%d", DALI_SEND_BACKGROUND);
        // poll_bank_next has already marked the step as in flight, so a failed write must end the
        // read here instead of waiting out the 3 s deadline.
        if (n != sizeof frame ||
            uart_dali_write_with_source(frame, static_cast<uint16_t>(n), DALI_CONTROL_SOURCE_POLL) !=
                static_cast<int>(n)) {
            poll_bank_send_failed();
            gateway_poll_request_abort();
        }
    }
    // A complete read waits here while a control holds the registry, so the main loop never
    // blocks behind it.
    static poll_bank_data_t res{};
    static bool held = false;
    if (!held && !poll_bank_take_result(&res)) return;
    // While the registry is taken, held keeps res for the next call, and a further finished read
    // stays in bank_query until res is processed. Once obtained, the lock covers both the update
    // and the report.
    std::unique_lock<std::recursive_mutex> registry(public_bus_device.mutex, std::try_to_lock);
    held = !registry.owns_lock();
    if (held) return;
    uint16_t code = 0;
    // Only these exact bank, offset and length combinations have a decoder code; the result of any
    // other read is dropped.
    if (res.bank == 203 && res.offset == 4 && res.length == 7)
        code = 0x2201;
    else if (res.bank == 205 && res.offset == 3 && res.length == 26)
        code = 0x35FF;
    else if (res.bank == 206 && res.offset == 3 && res.length == 30)
        code = 0x35FE;
    else
        return;
    uint8_t in[32] = {};
    memcpy(in, res.data, res.length);
    // Channel in the upper 16 bits, address byte below: channel 1 with 0x0B gives 0x1000B.
    const uint32_t channel_addr = res.address + (static_cast<uint32_t>(res.channel) << 16);
    device_status_bak_t r = update_device_status(channel_addr, in, 0, code);
    if (r.bakType == 3) {
        mqttReportData(r.mDeviceInfor, r.dpid, r.value, 10);
    } else if (r.bakType == 5 && code == 0x35FF) {
        // The low 24 bits of waringType go out highest byte first: 0x012345 becomes 01 23 45.
        r.value[0] = static_cast<uint8_t>(r.waringType >> 16);
        r.value[1] = static_cast<uint8_t>(r.waringType >> 8);
        r.value[2] = static_cast<uint8_t>(r.waringType);
        mqttReportData(r.mDeviceInfor, r.dpid, r.value, 32);
    }
}
