// Frame rings; see frame_ring.h. Storage is sized by the init calls and never freed;
// each ring has its own mutex, held only for the index update and copy.
#include "frame_ring.h"

#include "platform/effect_hold.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>


namespace {

// One lane: N slots, a slot is free while its size is 0.
struct slot_meta {
    // Writers refuse a record of size 0, because its slot would look free and the record would be
    // lost.
    uint16_t size = 0;
    // The RF transmit ring keeps its 16-bit flag argument here, as the flag field below has only 8
    // bits.
    uint16_t cmdSum = 0;
    uint8_t cmdType = 0;
    uint8_t controlSource = 0;
    // The report ring's flag or the log ring's line type.
    uint8_t flag = 0;
};

// The storage is taken with calloc and never given back: detached threads (the log writer, the
// link threads) may still store or read while exit runs the static destructors, so a lane has
// none. calloc also leaves the slots' pages unmapped until a record first reaches them.
struct frame_lane {
    // wb is the next slot to fill and rb the next to read. Equal indices mean either empty or
    // full; the size stored in that slot tells which.
    uint16_t wb = 0;
    uint16_t rb = 0;
    uint16_t slots = 0;
    uint16_t capacity = 0;
    slot_meta* meta = nullptr;
    uint8_t* frame = nullptr;

    // Caller holds the lane's lock. A lane of the same size keeps its storage.
    void create(uint16_t n, uint16_t cap) {
        // A new size throws away whatever was queued, and so does an unchanged one, through the
        // clear() at the end.
        if (n != slots || cap != capacity) {
            std::free(meta);
            std::free(frame);
            meta = nullptr;
            frame = nullptr;
            slots = capacity = 0;
            if (n > 0) {
                meta = static_cast<slot_meta*>(std::calloc(n, sizeof(slot_meta)));
                // A capacity of 0 still asks for one byte a slot, so that a null result can only
                // mean a failed allocation.
                frame = static_cast<uint8_t*>(std::calloc(n, cap > 0 ? cap : 1));
                if (!meta || !frame) {
                    std::free(meta);
                    std::free(frame);
                    meta = nullptr;
                    frame = nullptr;
                    n = cap = 0;  // no storage: the lane has no slots and refuses every record
                }
            }
            slots = n;
            capacity = cap;
        }
        clear();
    }
    void clear() {
        // Resetting the slot records is enough: payload bytes left behind cannot be read while
        // their size is 0.
        for (uint16_t i = 0; i < slots; ++i) meta[i] = slot_meta{};
        wb = rb = 0;
    }
    // Full (or never created): the slot at wb is still occupied.
    bool full() const { return slots == 0 || meta[wb].size != 0; }
    bool empty() const { return slots == 0 || meta[rb].size == 0; }
    uint16_t used() const {
        if (slots == 0) return 0;
        // A full lane has wb equal to rb, for which the formula below would give 0. Otherwise,
        // with 8 slots, rb at 6 and wb at 1, it gives (1 + 8 - 6) % 8 = 3.
        if (meta[wb].size != 0) return slots;
        return static_cast<uint16_t>((wb + slots - rb) % slots);
    }
    uint8_t* at(uint16_t i) { return frame + static_cast<size_t>(i) * capacity; }

    // Caller holds the lock and has checked size <= capacity and !full().
    void put(const uint8_t* data, uint16_t size, const slot_meta& extra) {
        uint16_t i = wb;
        wb = static_cast<uint16_t>((wb + 1) % slots);
        std::memcpy(at(i), data, size);
        // This replaces the whole slot record, so the size has to be set after it, or the slot
        // would take the size in extra.
        meta[i] = extra;
        meta[i].size = size;
    }
    // Caller holds the lock and has checked !empty().
    slot_meta take(uint8_t* out) {
        uint16_t i = rb;
        rb = static_cast<uint16_t>((rb + 1) % slots);
        slot_meta m = meta[i];
        // The length of out is not known here, so the caller's buffer must have room for the
        // largest record the lane can hold. With a null out the record is consumed without being
        // copied.
        if (out && m.size <= capacity) std::memcpy(out, at(i), m.size);
        meta[i] = slot_meta{};
        return m;
    }
    // Drops the record at rb, freeing its slot so the lane cannot wedge on it.
    void drop() {
        meta[rb] = slot_meta{};
        rb = static_cast<uint16_t>((rb + 1) % slots);
    }
};

struct frame_ring {
    frame_lane rx;
    frame_lane tx;
};
static_assert(std::is_trivially_destructible_v<frame_ring>, "a ring must outlive exit");

frame_ring_profile& profile() {
    // A local static exists from the first call on, whatever order the files' static objects are
    // set up in.
    static frame_ring_profile p{};
    return p;
}

// Guards both lanes of uartsocket and also mqttControlTx, so a reader chooses between the two
// transmit lanes and takes the record in one step.
std::mutex frame_uart_mutex;
std::mutex frame_rfUart_mutex;
std::mutex frame_RfUdp_mutex;
std::mutex frame_mqtt_mutex;
std::mutex frame_sensor_mutex;
std::mutex frame_device_bus_mutex;
std::mutex device_status_mutex;
std::mutex log_mutex;

frame_ring uartsocket;
// Second transmit lane of the MCU link, read before uartsocket.tx.
frame_lane mqttControlTx;
frame_ring rfUartSocket;
frame_ring RfUdpSocket;
frame_ring mqttSocketFrame;
frame_ring publicSensorFrame;
frame_ring publicDeviceFrameBus;
frame_ring publiceDeviceStatusBus;
frame_ring publiceLogFrame;

// Changed under frame_uart_mutex together with the transmit lanes; see uartTxFrameSetOta.
std::atomic<int> uartOtaExclusive{0};

// Null until frame_ring_bind is called, and a record is then stored without waking a reader. Only
// the pointer is kept, so a waker has to outlive its binding.
std::atomic<frame_ring_waker*> wakers[FRAME_RING_COUNT];

// The kicks a thread's hold keeps: each waker once. A waker that finds no room is kicked now.
struct kick_hold_state {
    // Number of holds open on this thread; they may nest, and the kicks go out when the outermost
    // one ends.
    int depth = 0;
    int count = 0;
    frame_ring_waker* held[8] = {};
};
// One per thread: a hold does not delay the kicks of other threads, and the list needs no lock.
thread_local kick_hold_state kick_hold;

// True when the kick is kept for later. False tells the caller to kick now, because this thread
// has no hold open or the list is full of other wakers. A waker already listed counts as kept,
// since one kick wakes its reader for any number of records.
bool hold_kick(frame_ring_waker* w) {
    kick_hold_state& h = kick_hold;
    if (h.depth == 0) return false;
    for (int i = 0; i < h.count; ++i)
        if (h.held[i] == w) return true;
    if (h.count == static_cast<int>(sizeof h.held / sizeof h.held[0])) return false;
    h.held[h.count++] = w;
    return true;
}

// The rings whose readers may wait for the end of a command: the log, report and sensor rings.
bool may_wait(frame_ring_id ring) {
    // Any other ring wakes its reader at once, even inside a hold, so frames for the bus are not
    // delayed by it.
    return ring == FRAME_RING_LOG || ring == FRAME_RING_MQTT || ring == FRAME_RING_SENSOR;
}

// After a record was stored (and the ring's lock released); past_half: the ring holds at least
// half its slots.
void stored(frame_ring_id ring, bool past_half = false) {
    // Pairs with the release store in frame_ring_bind, so whatever the binding thread wrote to the
    // waker beforehand is visible here.
    frame_ring_waker* w = wakers[ring].load(std::memory_order_acquire);
    if (!w) return;
    // From half full on the reader is woken even inside a hold; otherwise one long command could
    // fill the ring before its reader runs, and further records would be refused.
    if (!past_half && may_wait(ring) && hold_kick(w)) return;
    w->kick();
}

bool uart_debug_on() {
    const std::atomic<uint8_t>* s = profile().uart_debug_switch;
    // A profile without a switch counts as off. Relaxed order is enough, as no other data depends
    // on the value.
    return s && s->load(std::memory_order_relaxed) != 0;
}

const char* source_name(uint8_t source) {
    auto fn = profile().source_name;
    return fn ? fn(source) : "DEFAULT";
}

// Prints a text of the profile with the given arguments (those it does not use are ignored).
template <typename... Args>
void trace(int type, const frame_ring_text& t, Args... args) {
    frame_ring_log_fn log = profile().log;
    // Both the sink and the text are optional, so a profile silences a message by leaving its fmt
    // null.
    if (!log || !t.fmt) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // The file and line passed are those of this call, so a text that should show the caller's
    // place takes it from its name and line arguments.
    log(__FILE__, __LINE__, type, t.fmt, args...);
#pragma GCC diagnostic pop
}

// The profile chooses the argument, so fmt has to match: an integer conversion when index is set,
// a string otherwise. Callers release the ring's lock first, which keeps the log sink from running
// under it.
void trace_full(const frame_ring_text& t, uint16_t index) {
    if (t.index)
        trace(FRAME_RING_TRACE_INFO, t, static_cast<int>(index));
    else
        trace(FRAME_RING_TRACE_INFO, t, t.name ? t.name : "");
}

void trace_size(int type, const char* fmt, const char* name, int size) {
    frame_ring_text t;
    t.fmt = fmt;
    trace(type, t, name, size);
}

void trace_info(const char* text) {
    frame_ring_text t;
    // The text travels as an argument, so a percent sign in it is printed and not interpreted.
    t.fmt = "%s";
    trace(FRAME_RING_TRACE_INFO, t, text);
}

// Simple one-lane rings (everything but the MCU link): records stay in the tx lane.
uint8_t lane_write(frame_ring_id ring, std::mutex& mu, frame_lane& lane, const uint8_t* frame, uint16_t size,
                   const slot_meta& extra, const frame_ring_text& full) {
    if (!frame || size == 0) return FRAME_RING_FAIL;
    std::unique_lock<std::mutex> lock(mu);
    // Read under the lock because create() may change it. A lane that was not created has capacity
    // 0, so it refuses here and not as a full lane.
    if (size > lane.capacity) return FRAME_RING_FAIL;
    if (lane.full()) {
        // Copied while still locked; once the lock is released a reader or another writer may move
        // things on.
        uint16_t index = lane.wb;
        lock.unlock();
        trace_full(full, index);
        return FRAME_RING_FAIL;
    }
    lane.put(frame, size, extra);
    // Counted with the new record in and before the unlock. With 8 slots the fourth record already
    // gives 4 * 2 >= 8.
    const bool past_half = lane.used() * 2 >= lane.slots;
    lock.unlock();
    stored(ring, past_half);
    return FRAME_RING_OK;
}

// Takes the oldest record. size and extra may be null, and on an empty lane the outputs are left
// untouched.
uint8_t lane_read(std::mutex& mu, frame_lane& lane, uint8_t* frame, uint16_t* size, slot_meta* extra) {
    std::lock_guard<std::mutex> lock(mu);
    if (lane.empty()) return FRAME_RING_FAIL;
    slot_meta m = lane.take(frame);
    if (size) *size = m.size;
    if (extra) *extra = m;
    return FRAME_RING_OK;
}

// RF and RF-UDP receive reads: a record outside 1 .. max is dropped and its slot freed.
uint8_t lane_read_bounded(std::mutex& mu, frame_lane& lane, uint8_t* frame, uint16_t* size, slot_meta* extra,
                          uint16_t max) {
    std::lock_guard<std::mutex> lock(mu);
    if (lane.empty()) return FRAME_RING_FAIL;
    // One call drops one record and then reports failure even if others are waiting, so a failed
    // read does not prove that the lane is empty.
    if (lane.meta[lane.rb].size > max) {
        lane.drop();
        return FRAME_RING_FAIL;
    }
    slot_meta m = lane.take(frame);
    if (size) *size = m.size;
    if (extra) *extra = m;
    return FRAME_RING_OK;
}

void init_lane(std::mutex& mu, frame_lane& lane, uint16_t slots, uint16_t cap) {
    std::lock_guard<std::mutex> lock(mu);
    lane.create(slots, cap);
}

}  // namespace

// The flag is set under the mutex before the notify, so a kick that comes before the reader starts
// to wait is not lost. Several kicks before one wait merge into a single wake-up.
void frame_ring_waker::kick() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        kicked_ = true;
    }
    cv_.notify_one();
}

// True when a kick ended the wait, false when the deadline did. The predicate filters out spurious
// wake-ups, a kick already pending returns at once, and clearing the flag under the lock uses the
// kick up.
bool frame_ring_waker::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, deadline, [this] { return kicked_; });
    const bool k = kicked_;
    kicked_ = false;
    return k;
}

// Sleeps through several passes of a polling loop in one go. quiet() tells how many coming passes
// have nothing to do, and count_quiet() is called once for each pass slept through. With 10 ms
// passes and 5 quiet ones the wait ends at 60 ms and returns 5. A kick at 25 ms counts 2 passes
// and asks quiet() again; if that gives 0, the sleep ends at 30 ms and the result is 2.
long frame_ring_waker::sleep_quiet_passes(long pass_us, const std::function<long()>& quiet,
                                          const std::function<void()>& count_quiet) {
    using clock = std::chrono::steady_clock;
    const auto pass = std::chrono::microseconds(pass_us > 0 ? pass_us : 0);
    // Every deadline is reckoned from this one point, so wake-ups and the time spent in the
    // callbacks do not add up to a drift.
    const auto start = clock::now();
    long counted = 0;
    for (;;) {
        // A pass length of 0 or less returns through the branch below, so the division by pass_us
        // further down never sees 0.
        const long q = pass_us > 0 ? quiet() : 0;
        if (q <= 0) {
            // The next pass has work: the rest of this pass's pause, as always.
            std::this_thread::sleep_until(start + (counted + 1) * pass);
            return counted;
        }
        if (!wait_until(start + (counted + q + 1) * pass)) {
            for (long i = 0; i < q; ++i) count_quiet();
            return counted + q;
        }
        const long went =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count()) /
            pass_us;
        // Counts only passes that have fully gone by, and no more than q even if the thread woke
        // late: quiet() answered for q passes, and later ones have to be asked about again.
        for (long e = std::min(q, went - counted); e > 0; --e, ++counted) count_quiet();
    }
}

frame_ring_kick_hold::frame_ring_kick_hold() { ++kick_hold.depth; }

frame_ring_kick_hold::~frame_ring_kick_hold() {
    if (--kick_hold.depth == 0) frame_ring_kick_flush();
}

void frame_ring_kick_flush() {
    kick_hold_state& h = kick_hold;
    const int n = h.count;
    // The list is emptied but the depth is left alone, so a flush inside an open hold sends what
    // has gathered so far, and later kicks are kept again.
    h.count = 0;
    for (int i = 0; i < n; ++i) h.held[i]->kick();
}

// True when the waker was kicked now, false when the kick waits for the end of this thread's hold.
// An urgent kick goes past the hold.
bool frame_ring_kick(frame_ring_waker& waker, bool urgent) {
    if (!urgent && hold_kick(&waker)) return false;
    waker.kick();
    return true;
}

void frame_ring_bind(frame_ring_id ring, frame_ring_waker* waker) {
    // An id out of range is ignored, and a null waker unbinds the ring.
    if (ring >= 0 && ring < FRAME_RING_COUNT) wakers[ring].store(waker, std::memory_order_release);
}

// 1 when a record is waiting, 0 when none is or the id is unknown. The lock is released before the
// caller sees the answer, so with other readers or writers about it is only a hint.
int frame_ring_pending(frame_ring_id ring) {
    auto has = [](std::mutex& mu, const frame_lane& lane) {
        std::lock_guard<std::mutex> lock(mu);
        return lane.empty() ? 0 : 1;
    };
    switch (ring) {
        case FRAME_RING_UART_RX: return has(frame_uart_mutex, uartsocket.rx);
        // The transmit side has two lanes, which have to be looked at under one lock.
        case FRAME_RING_UART_TX: return uartTxFramePending();
        case FRAME_RING_RF_RX: return has(frame_rfUart_mutex, rfUartSocket.rx);
        case FRAME_RING_RF_TX: return has(frame_rfUart_mutex, rfUartSocket.tx);
        case FRAME_RING_RFUDP: return has(frame_RfUdp_mutex, RfUdpSocket.rx);
        case FRAME_RING_MQTT: return has(frame_mqtt_mutex, mqttSocketFrame.tx);
        case FRAME_RING_SENSOR: return has(frame_sensor_mutex, publicSensorFrame.tx);
        case FRAME_RING_DEVICE_BUS: return has(frame_device_bus_mutex, publicDeviceFrameBus.tx);
        case FRAME_RING_DEVICE_STATUS: return has(device_status_mutex, publiceDeviceStatusBus.tx);
        case FRAME_RING_LOG: return has(log_mutex, publiceLogFrame.tx);
        default: return 0;
    }
}

// A plain copy without a lock: it has to come before other threads use the rings, and before the
// init calls, which take slot counts and payload sizes from it.
void frame_ring_set_profile(const frame_ring_profile& p) { profile() = p; }
const frame_ring_profile& frame_ring_get_profile() { return profile(); }

// Calling this again empties these lanes even when their sizes are unchanged, and lifts the OTA
// exclusion.
void frame_init() {
    const frame_ring_profile& p = profile();
    {
        std::lock_guard<std::mutex> lock(frame_uart_mutex);
        uartsocket.rx.create(p.uart_slots, p.uart_payload);
        uartsocket.tx.create(p.uart_slots, p.uart_payload);
        // With 0 slots the lane gets no storage and reads as empty, so a profile without it sends
        // everything through uartsocket.tx.
        mqttControlTx.create(p.mqtt_lane ? p.uart_slots : 0, p.uart_payload);
        uartOtaExclusive.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(frame_rfUart_mutex);
        rfUartSocket.rx.create(p.rf_slots, p.rf_payload);
        rfUartSocket.tx.create(p.rf_slots, p.rf_payload);
    }
    init_lane(frame_RfUdp_mutex, RfUdpSocket.rx, p.rfudp_slots, p.rf_payload);
    trace_info("frame_init successed");
}

// Until this has run the report ring has no capacity and refuses every record; the same holds for
// the rings of the four init functions below.
void mqtt_frame_init() {
    const frame_ring_profile& p = profile();
    init_lane(frame_mqtt_mutex, mqttSocketFrame.tx, p.mqtt_slots, p.mqtt_payload);
    trace_info("frame_init successed");
}

void sensor_frame_init() {
    const frame_ring_profile& p = profile();
    init_lane(frame_sensor_mutex, publicSensorFrame.tx, p.sensor_slots, p.sensor_payload);
    trace_info("frame_init successed");
}

void deviceBusFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(frame_device_bus_mutex, publicDeviceFrameBus.tx, p.device_bus_slots, p.device_bus_payload);
    trace_info("deviceBusFrameInit successed");
}

void deviceStatusFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(device_status_mutex, publiceDeviceStatusBus.tx, p.device_status_slots, p.device_status_payload);
    trace_info("deviceBusFrameInit successed");
}

void logFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(log_mutex, publiceLogFrame.tx, p.log_slots, p.log_payload);
    trace_info("[logFrameInit] successed");
}

// ---- MCU link --------------------------------------------------------------------------------

uint8_t uartRxFrameWrite(const uint8_t* frame, uint16_t size) {
    const frame_ring_profile& p = profile();
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    frame_lane& lane = uartsocket.rx;
    // Before frame_init the capacity is 0, so any frame is refused here and put() is not reached
    // without storage.
    if (!frame || size == 0 || size > lane.capacity) {
        lock.unlock();
        trace(FRAME_RING_TRACE_INFO, p.rx_bad_size, p.rx_bad_size.name, static_cast<unsigned>(size));
        return FRAME_RING_FAIL;
    }
    if (lane.full()) {
        lock.unlock();
        trace_full(p.rx_full, 0);
        return FRAME_RING_FAIL;
    }
    lane.put(frame, size, slot_meta{});
    lock.unlock();
    stored(FRAME_RING_UART_RX);
    return FRAME_RING_OK;
}

uint8_t uartRxFrameRead(uint8_t* frame, uint16_t* size) {
    const frame_ring_profile& p = profile();
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    frame_lane& lane = uartsocket.rx;
    if (lane.empty()) return FRAME_RING_FAIL;
    // Copied before drop() clears it, because the trace below still needs the number.
    uint16_t stored = lane.meta[lane.rb].size;
    if (stored > lane.capacity) {
        lane.drop();
        lock.unlock();
        trace(FRAME_RING_TRACE_INFO, p.rx_bad_queued, p.rx_bad_queued.name, static_cast<unsigned>(stored));
        return FRAME_RING_FAIL;
    }
    slot_meta m = lane.take(frame);
    if (size) *size = m.size;
    return FRAME_RING_OK;
}

uint8_t uartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType) {
    // The source is resolved now, on the calling thread; a write that is deferred keeps this value
    // instead of asking again later.
    auto resolve = profile().resolve_source;
    return uartTxFrameWriteWithSource(frame, size, cmdSum, cmdType, resolve ? resolve() : 0);
}

uint8_t uartTxFrameWriteWithSource(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType,
                                   uint8_t controlSource) {
    const frame_ring_profile& p = profile();
    // Has to come before the deferral, which copies size bytes starting at frame.
    if (!frame || size == 0) return FRAME_RING_FAIL;
    // A change not yet stored reaches the bus only once it is.
    if (effect_hold_active() && effect_hold_defer([bytes = std::vector<uint8_t>(frame, frame + size), cmdSum,
                                                    cmdType, controlSource] {
            // The lambda owns a copy of the bytes, as the caller's buffer may be gone by the time
            // it runs. OK after a deferral only means the frame was taken over: whether this later
            // call finds room is not reported back.
            uartTxFrameWriteWithSource(bytes.data(), static_cast<uint16_t>(bytes.size()), cmdSum, cmdType,
                                       controlSource);
        }))
        return FRAME_RING_OK;
    // A profile without source names does not tell sources apart, and 0 also keeps its frames out
    // of the MQTT lane below.
    if (!p.source_name) controlSource = 0;
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    if (size > uartsocket.tx.capacity) return FRAME_RING_FAIL;
    // Tested under the same lock that uartTxFrameSetOta holds while it sets the flag and clears
    // the lanes, so no frame slips in behind the clear.
    if (p.ota_blocks_tx && uartOtaExclusive.load()) return FRAME_RING_FAIL;
    // DALI forward frames commanded over MQTT overtake the ordinary queue.
    const bool mqtt_lane = p.mqtt_lane && controlSource == 1 /* MQTT */ && size > 7 && frame[0] == 0xA3 &&
                           frame[1] == 0x3A && frame[2] == 0x1F && frame[3] == 0x02;
    // Order is kept within a lane but not between the two. A full MQTT lane refuses the frame; it
    // does not fall back to the ordinary lane.
    frame_lane& lane = mqtt_lane ? mqttControlTx : uartsocket.tx;
    if (lane.full()) {
        lock.unlock();
        trace_full(p.tx_full, 0);
        return FRAME_RING_FAIL;
    }
    slot_meta extra;
    extra.cmdSum = cmdSum;
    extra.cmdType = cmdType;
    extra.controlSource = controlSource;
    lane.put(frame, size, extra);
    lock.unlock();
    stored(FRAME_RING_UART_TX);
    const char* src = source_name(controlSource);
    if (uart_debug_on()) trace(FRAME_RING_TRACE_DEBUG, p.tx_write_debug, static_cast<int>(cmdSum), src);
    trace(FRAME_RING_TRACE_DEBUG, p.tx_write, p.tx_write.name, p.tx_write.line, static_cast<int>(size), src);
    return FRAME_RING_OK;
}

uint8_t uartTxFrameReadWithSource(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType,
                                  uint8_t* controlSource) {
    const frame_ring_profile& p = profile();
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    // Ordinary frames wait for as long as the MQTT lane holds any. Choosing and taking happen
    // under one lock, so a lane found occupied still has its record when take() runs.
    frame_lane* lane = nullptr;
    if (!mqttControlTx.empty())
        lane = &mqttControlTx;
    else if (!uartsocket.tx.empty())
        lane = &uartsocket.tx;
    if (!lane) return FRAME_RING_FAIL;
    slot_meta m = lane->take(frame);
    lock.unlock();
    if (size) *size = m.size;
    if (cmdSum) *cmdSum = m.cmdSum;
    if (cmdType) *cmdType = m.cmdType;
    if (controlSource) *controlSource = m.controlSource;
    const char* src = source_name(m.controlSource);
    if (uart_debug_on()) trace(FRAME_RING_TRACE_DEBUG, p.tx_read_debug, static_cast<int>(m.cmdSum), src);
    trace(FRAME_RING_TRACE_DEBUG, p.tx_read, p.tx_read.name, p.tx_read.line, static_cast<int>(m.size), src);
    return FRAME_RING_OK;
}

uint8_t uartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType) {
    return uartTxFrameReadWithSource(frame, size, cmdSum, cmdType, nullptr);
}

// Starting discards the frames already queued, whatever ota_blocks_tx says; that setting only
// decides whether new ones are refused meanwhile. Ending clears nothing.
void uartTxFrameSetOta(int active) {
    std::lock_guard<std::mutex> lock(frame_uart_mutex);
    uartOtaExclusive.store(active ? 1 : 0);
    if (active) {
        uartsocket.tx.clear();
        mqttControlTx.clear();
    }
}

int uartTxFramePending() {
    std::lock_guard<std::mutex> lock(frame_uart_mutex);
    return (!mqttControlTx.empty() || !uartsocket.tx.empty()) ? 1 : 0;
}

// ---- RF radio module -------------------------------------------------------------------------

uint8_t rfUartRxFrameWrite(const uint8_t* frame, uint16_t size) {
    const frame_ring_profile& p = profile();
    // The longest record accepted is one byte below the payload size: with rf_payload at 256, 255
    // bytes pass and 256 are refused. rfUartRxFrameRead applies the same limit.
    if (size >= p.rf_payload) return FRAME_RING_FAIL;
    return lane_write(FRAME_RING_RF_RX, frame_rfUart_mutex, rfUartSocket.rx, frame, size, slot_meta{}, p.rf_rx_full);
}

uint8_t rfUartRxFrameRead(uint8_t* frame, uint16_t* size) {
    return lane_read_bounded(frame_rfUart_mutex, rfUartSocket.rx, frame, size, nullptr,
                             static_cast<uint16_t>(profile().rf_payload - 1));
}

uint8_t rfUartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t flag) {
    const frame_ring_profile& p = profile();
    if (size >= p.rf_payload) return FRAME_RING_FAIL;
    // A null frame skips the deferral, which would copy from it, and is refused by lane_write.
    if (effect_hold_active() && frame &&
        effect_hold_defer([bytes = std::vector<uint8_t>(frame, frame + size), flag] {
            rfUartTxFrameWrite(bytes.data(), static_cast<uint16_t>(bytes.size()), flag);
        }))
        return FRAME_RING_OK;
    slot_meta extra;
    extra.cmdSum = flag;
    uint8_t r = lane_write(FRAME_RING_RF_TX, frame_rfUart_mutex, rfUartSocket.tx, frame, size, extra, p.rf_tx_full);
    if (r == FRAME_RING_OK) {
        frame_ring_text t;
        if (uart_debug_on()) {
            t.fmt = "pframe cmdSum:%d";
            trace(FRAME_RING_TRACE_DEBUG, t, static_cast<int>(flag));
        }
        t.fmt = "SIZE:%d";
        trace(FRAME_RING_TRACE_DEBUG, t, static_cast<int>(size));
    }
    return r;
}

uint8_t rfUartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* flag) {
    slot_meta m;
    uint8_t r = lane_read(frame_rfUart_mutex, rfUartSocket.tx, frame, size, &m);
    if (r == FRAME_RING_OK && flag) *flag = m.cmdSum;
    return r;
}

uint8_t RfUdpRxFrameWrite(const uint8_t* frame, uint16_t size) {
    const frame_ring_profile& p = profile();
    if (size >= p.rf_payload) return FRAME_RING_FAIL;
    uint8_t r =
        lane_write(FRAME_RING_RFUDP, frame_RfUdp_mutex, RfUdpSocket.rx, frame, size, slot_meta{}, p.rfudp_full);
    if (r == FRAME_RING_OK) trace_size(FRAME_RING_TRACE_INFO, "[%s]  size %d\n", "RfUdpRxFrameWrite", size);
    return r;
}

uint8_t RfUdpRxFrameRead(uint8_t* frame, uint16_t* size) {
    // A local size, so the trace has a number even when the caller passes a null size.
    uint16_t n = 0;
    uint8_t r = lane_read_bounded(frame_RfUdp_mutex, RfUdpSocket.rx, frame, &n, nullptr,
                                  static_cast<uint16_t>(profile().rf_payload - 1));
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        trace_size(FRAME_RING_TRACE_INFO, "[%s]  size %d\n", "RfUdpRxFrameRead", n);
    }
    return r;
}

// ---- report, sensor, device-bus, device-status and log rings ---------------------------------

uint8_t mqttTxFrameWrite(const uint8_t* frame, uint16_t size, uint8_t flag) {
    // A report of a change not yet stored goes out once it is.
    if (effect_hold_active() && frame &&
        effect_hold_defer([bytes = std::vector<uint8_t>(frame, frame + size), flag] {
            mqttTxFrameWrite(bytes.data(), static_cast<uint16_t>(bytes.size()), flag);
        }))
        return FRAME_RING_OK;
    slot_meta extra;
    extra.flag = flag;
    return lane_write(FRAME_RING_MQTT, frame_mqtt_mutex, mqttSocketFrame.tx, frame, size, extra, profile().mqtt_full);
}

uint8_t mqttTxFrameRead(uint8_t* frame, uint16_t* size, uint8_t* flag) {
    slot_meta m;
    uint8_t r = lane_read(frame_mqtt_mutex, mqttSocketFrame.tx, frame, size, &m);
    if (r == FRAME_RING_OK && flag) *flag = m.flag;
    return r;
}

// Unlike reports and transmit frames, a sensor record is not deferred by an open effect hold; only
// the wake-up of its reader may wait for a kick hold.
uint8_t sensorFrameWrite(const uint8_t* frame, uint16_t size) {
    return lane_write(FRAME_RING_SENSOR, frame_sensor_mutex, publicSensorFrame.tx, frame, size, slot_meta{},
                      profile().sensor_full);
}

uint8_t sensorFrameRead(uint8_t* frame, uint16_t* size) {
    return lane_read(frame_sensor_mutex, publicSensorFrame.tx, frame, size, nullptr);
}

// Neither the record nor the wake-up waits for a hold: nothing is deferred here, and may_wait()
// does not list this ring.
uint8_t deviceBusFrameWrite(const uint8_t* frame, uint16_t size) {
    uint8_t r = lane_write(FRAME_RING_DEVICE_BUS, frame_device_bus_mutex, publicDeviceFrameBus.tx, frame, size,
                           slot_meta{}, profile().device_bus_full);
    if (r == FRAME_RING_OK)
        trace_size(FRAME_RING_TRACE_DEBUG, "[%s] size:%d", "deviceBusFrameWrite", size);
    return r;
}

uint8_t deviceBusFrameRead(uint8_t* frame, uint16_t* size) {
    uint16_t n = 0;
    uint8_t r = lane_read(frame_device_bus_mutex, publicDeviceFrameBus.tx, frame, &n, nullptr);
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        trace_size(FRAME_RING_TRACE_DEBUG, "[%s] size:%d", "deviceBusFrameRead", n);
    }
    return r;
}

uint8_t deviceStatusFrameWrite(const uint8_t* frame, uint16_t size) {
    uint8_t r = lane_write(FRAME_RING_DEVICE_STATUS, device_status_mutex, publiceDeviceStatusBus.tx, frame, size,
                           slot_meta{}, profile().device_status_full);
    if (r == FRAME_RING_OK)
        trace_size(FRAME_RING_TRACE_DEBUG, "[%s] size:%d", "deviceStatusFrameWrite", size);
    return r;
}

uint8_t deviceStatusFrameRead(uint8_t* frame, uint16_t* size) {
    uint16_t n = 0;
    uint8_t r = lane_read(device_status_mutex, publiceDeviceStatusBus.tx, frame, &n, nullptr);
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        trace_size(FRAME_RING_TRACE_DEBUG, "[%s] size:%d", "deviceStatusFrameRead", n);
    }
    return r;
}

uint8_t logFrameWrite(const uint8_t* frame, uint16_t size, uint8_t type) {
    slot_meta extra;
    extra.flag = type;
    // A full text here cannot recurse: the console trace never queues.
    return lane_write(FRAME_RING_LOG, log_mutex, publiceLogFrame.tx, frame, size, extra, profile().log_full);
}

uint8_t logFrameRead(uint8_t* frame, uint16_t* size, uint8_t* type) {
    slot_meta m;
    uint8_t r = lane_read(log_mutex, publiceLogFrame.tx, frame, size, &m);
    if (r == FRAME_RING_OK && type) *type = m.flag;
    return r;
}

// Takes one log line and ends it with a zero byte. size must not be null. line needs max + 1 bytes
// and also room for the longest stored record, because the read copies all of it before the cut:
// with max 100 and a record of 120, 120 bytes are written, size becomes 100 and line[100] is set
// to 0.
bool logFrameTake(uint8_t* line, uint16_t max, uint16_t* size, uint8_t* type) {
    if (logFrameRead(line, size, type) != FRAME_RING_OK) return false;
    if (*size > max) *size = max;
    line[*size] = 0;
    return true;
}
