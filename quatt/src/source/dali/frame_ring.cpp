// Frame rings and CRC-16/MODBUS; see frame_ring.h. Storage is sized once by the init calls and
// never allocated again; each ring has its own mutex, held only for the index update and copy.
#include "frame_ring.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.h"
#ifndef ORV_PROGRAM_MX
#include "common/common.h"
#include "dali/uart2.h"
#endif

namespace {

// One lane: N slots, a slot is free while its size is 0.
struct slot_meta {
    // Doubles as the occupancy mark, so a record of zero length could never be told from a free
    // slot; the writers refuse size 0 for that reason.
    uint16_t size = 0;
    // Carried unchanged from writer to reader. RF transmit records keep their 16-bit flag here,
    // because the flag field below holds only 8 bits.
    uint16_t cmdSum = 0;
    uint8_t cmdType = 0;
    uint8_t controlSource = 0;
    // Report flag in the MQTT ring and line type in the log ring; 0 in the other rings.
    uint8_t flag = 0;
};

// Fixed-capacity FIFO without a fill counter. wb equals rb both when the lane is empty and when it
// is full; the size stored at that slot decides which, so all slots can be used. With 512 slots
// and both indices at 5, size 0 at slot 5 means empty and any other size means 512 records are
// waiting. No method locks; the owner's mutex must be held around each check and the put or take
// that follows it.
struct frame_lane {
    uint16_t wb = 0;
    uint16_t rb = 0;
    uint16_t slots = 0;
    uint16_t capacity = 0;
    std::vector<slot_meta> meta;
    std::vector<uint8_t> frame;

    // Discards whatever the lane held and resizes both vectors, which may move the storage, so it
    // must run under the lane's mutex. With n 0 the lane is permanently both full and empty:
    // writes fail, reads find nothing, and the modulo by slots in put and take is never reached.
    void create(uint16_t n, uint16_t cap) {
        slots = n;
        capacity = cap;
        meta.assign(n, slot_meta{});
        // One contiguous block for all payloads; the cast makes the product a size_t. The report
        // ring of the default profile takes 4096 * 128 = 524288 bytes.
        frame.assign(static_cast<size_t>(n) * cap, 0);
        wb = rb = 0;
    }
    // Freeing the metadata is enough to empty the lane. The old payload bytes stay in place but
    // cannot be read, because take copies only the size recorded by a later put.
    void clear() {
        for (auto& m : meta) m = slot_meta{};
        wb = rb = 0;
    }
    // Full (or never created): the slot at wb is still occupied.
    bool full() const { return slots == 0 || meta[wb].size != 0; }
    // Tests the slot at rb, the oldest record. The slots test comes first so that meta is not
    // indexed in a lane that has no slots.
    bool empty() const { return slots == 0 || meta[rb].size == 0; }
    // Start of slot i in the shared block: with capacity 600, slot 3 begins at byte 1800.
    uint8_t* at(uint16_t i) { return frame.data() + static_cast<size_t>(i) * capacity; }

    // Caller holds the lock and has checked size <= capacity and !full().
    void put(const uint8_t* data, uint16_t size, const slot_meta& extra) {
        uint16_t i = wb;
        // Wraps to slot 0 after the last one: with 512 slots, 511 is followed by 0.
        wb = static_cast<uint16_t>((wb + 1) % slots);
        std::memcpy(at(i), data, size);
        meta[i] = extra;
        // Must follow the copy of extra, whose size is 0 in the callers' metadata; in the other
        // order the slot would still look free and the record would be lost.
        meta[i].size = size;
    }
    // Caller holds the lock and has checked !empty().
    slot_meta take(uint8_t* out) {
        uint16_t i = rb;
        rb = static_cast<uint16_t>((rb + 1) % slots);
        slot_meta m = meta[i];
        // A null out still consumes the record; only the copy is skipped. The caller's buffer must
        // hold a whole slot payload, since its length is not passed in.
        if (out && m.size <= capacity) std::memcpy(out, at(i), m.size);
        // Releases the slot for the writer. The metadata was copied to m beforehand, so the
        // returned size and flags survive this reset.
        meta[i] = slot_meta{};
        return m;
    }
    // Drops the record at rb, freeing its slot so the lane cannot wedge on it.
    void drop() {
        meta[rb] = slot_meta{};
        rb = static_cast<uint16_t>((rb + 1) % slots);
    }
};

// Pair of lanes for one link. They share one mutex but fill independently, so a full receive lane
// does not stop transmission.
struct frame_ring {
    frame_lane rx;
    frame_lane tx;
};

// Default sizes. RF-UDP has no payload entry of its own: its slots are created with rf_payload.
frame_ring_profile make_quatt() {
    frame_ring_profile p{};
    p.single_bus = false;
    p.uart_slots = 512;
    p.uart_payload = 600;
    p.rf_slots = 512;
    p.rf_payload = 600;
    p.rfudp_slots = 512;
    p.mqtt_slots = 4096;
    p.mqtt_payload = 128;
    p.sensor_slots = 2048;
    p.sensor_payload = 64;
    p.device_bus_slots = 512;
    p.device_bus_payload = 128;
    p.device_status_slots = 1024;
    p.device_status_payload = 16;
    p.log_slots = 512;
    p.log_payload = 1024;
#ifndef ORV_PROGRAM_MX
    // The profile keeps the address, not the value, so switching the debug flag takes effect on
    // the next frame without another init.
    p.uart_debug_switch = &function_infor.uart2_debug_falg;
#else
    p.uart_debug_switch = nullptr;
#endif
    return p;
}

// Starts from the default profile and overrides only what differs, so a value changed in
// make_quatt also changes here unless it is listed below. The report, sensor, device-bus and
// device-status payload sizes are inherited this way.
frame_ring_profile make_mx() {
    frame_ring_profile p = make_quatt();
    p.single_bus = true;
    p.uart_payload = 1500;
    p.rf_payload = 1500;
    // Zero slots keep this ring closed: RfUdpRxFrameWrite always fails and RfUdpRxFrameRead always
    // finds it empty. The device-status ring below is closed the same way.
    p.rfudp_slots = 0;
    p.mqtt_slots = 1024;
    p.sensor_slots = 512;
    p.device_status_slots = 0;
    p.log_slots = 256;
    p.log_payload = 320;
    p.uart_debug_switch = nullptr;
    return p;
}

// Created on first use, so it is valid whichever function asks first. The reference is writable,
// and frame_ring_set_profile assigns through it.
frame_ring_profile& profile() {
#ifdef ORV_PROGRAM_MX
    static frame_ring_profile p = make_mx();
#else
    static frame_ring_profile p = make_quatt();
#endif
    return p;
}

// Guards both MCU lanes, the MQTT lane and changes of the OTA flag together, so that choosing a
// lane, testing for pending frames and discarding them each see one consistent state.
std::mutex frame_uart_mutex;
std::mutex frame_rfUart_mutex;
std::mutex frame_RfUdp_mutex;
std::mutex frame_mqtt_mutex;
std::mutex frame_sensor_mutex;
std::mutex frame_device_bus_mutex;
std::mutex device_status_mutex;
std::mutex log_mutex;

frame_ring uartsocket;
// Priority transmit lane for the MCU link, kept apart from uartsocket.tx so that its frames can be
// read ahead of those queued earlier in the ordinary lane.
frame_lane mqttControlTx;
frame_ring rfUartSocket;
frame_ring RfUdpSocket;
frame_ring mqttSocketFrame;
frame_ring publicSensorFrame;
frame_ring publicDeviceFrameBus;
frame_ring publiceDeviceStatusBus;
frame_ring publiceLogFrame;

// Nonzero refuses MCU transmit writes, except in the single-bus profile. It is both set and tested
// under frame_uart_mutex.
std::atomic<int> uartOtaExclusive{0};

// A null switch counts as off. Relaxed order is enough because the flag only decides whether a
// line is logged and guards no other data.
bool uart_debug_on() {
    const std::atomic<uint8_t>* s = profile().uart_debug_switch;
    return s && s->load(std::memory_order_relaxed) != 0;
}

const char* source_name(uint8_t source) {
#ifndef ORV_PROGRAM_MX
    return dali_control_source_name(source);
#else
    (void)source;
    return "DEFAULT";
#endif
}

// Simple one-lane rings (everything but the MCU link): records stay in the tx lane.
uint8_t lane_write(std::mutex& mu, frame_lane& lane, const uint8_t* frame, uint16_t size, const slot_meta& extra,
                   const char* full_msg, const char* fn, bool full_with_index) {
    if (!frame || size == 0) return FRAME_RING_FAIL;
    std::unique_lock<std::mutex> lock(mu);
    // Checked under the lock because create can change capacity. It also catches a lane that was
    // never created: capacity 0 refuses any size silently, before the full test can log anything.
    if (size > lane.capacity) return FRAME_RING_FAIL;
    if (lane.full()) {
        // Taken before unlocking, since another writer or reader may move the lane on while the
        // message is being written.
        uint16_t index = lane.wb;
        // Logging happens outside the mutex, so a slow log call does not hold up the other side of
        // the ring, and a log call that itself queued a line could not block on a mutex already
        // held here.
        lock.unlock();
        // The text and the two selectors must match: with full_with_index the message needs a %d
        // for the slot index, with fn it needs a %s for the function name, and with neither it is
        // printed literally through "%s". A null full_msg makes the refusal silent.
        if (full_msg) {
            if (full_with_index)
                append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, full_msg, static_cast<int>(index));
            else if (fn)
                append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, full_msg, fn);
            else
                append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "%s", full_msg);
        }
        return FRAME_RING_FAIL;
    }
    lane.put(frame, size, extra);
    return FRAME_RING_OK;
}

// The outputs are written only on success; on an empty lane the caller's size and metadata keep
// their old values.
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
    // Looks at the size before take, so an oversized record never reaches the caller's buffer.
    // Such a call returns failure even when more records are waiting behind the dropped one.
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

frame_ring_profile frame_ring_profile_quatt() { return make_quatt(); }
frame_ring_profile frame_ring_profile_mx() { return make_mx(); }
// Copies without a lock, so call it before the init functions and before threads use the rings.
// Sizes take effect at the next init, while single_bus, rf_payload and the debug switch are read
// from the profile on each call and change at once.
void frame_ring_set_profile(const frame_ring_profile& p) { profile() = p; }
const frame_ring_profile& frame_ring_get_profile() { return profile(); }

// Running this again empties the rings and lifts an OTA block.
void frame_init() {
    const frame_ring_profile& p = profile();
    {
        std::lock_guard<std::mutex> lock(frame_uart_mutex);
        uartsocket.rx.create(p.uart_slots, p.uart_payload);
        uartsocket.tx.create(p.uart_slots, p.uart_payload);
        // Zero slots in the single-bus profile make this lane always empty, so the transmit reader
        // falls through to the ordinary lane without a special case.
        mqttControlTx.create(p.single_bus ? 0 : p.uart_slots, p.uart_payload);
        uartOtaExclusive.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(frame_rfUart_mutex);
        rfUartSocket.rx.create(p.rf_slots, p.rf_payload);
        rfUartSocket.tx.create(p.rf_slots, p.rf_payload);
    }
    init_lane(frame_RfUdp_mutex, RfUdpSocket.rx, p.rfudp_slots, p.rf_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "frame_init successed");
}

void mqtt_frame_init() {
    const frame_ring_profile& p = profile();
    init_lane(frame_mqtt_mutex, mqttSocketFrame.tx, p.mqtt_slots, p.mqtt_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "frame_init successed");
}

void sensor_frame_init() {
    const frame_ring_profile& p = profile();
    init_lane(frame_sensor_mutex, publicSensorFrame.tx, p.sensor_slots, p.sensor_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "frame_init successed");
}

void deviceBusFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(frame_device_bus_mutex, publicDeviceFrameBus.tx, p.device_bus_slots, p.device_bus_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "deviceBusFrameInit successed");
}

void deviceStatusFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(device_status_mutex, publiceDeviceStatusBus.tx, p.device_status_slots, p.device_status_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "deviceBusFrameInit successed");
}

void logFrameInit() {
    const frame_ring_profile& p = profile();
    init_lane(log_mutex, publiceLogFrame.tx, p.log_slots, p.log_payload);
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s] successed", "logFrameInit");
}

// ---- MCU link --------------------------------------------------------------------------------

uint8_t uartRxFrameWrite(const uint8_t* frame, uint16_t size) {
    const bool mx = profile().single_bus;
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    frame_lane& lane = uartsocket.rx;
    // The null and size tests sit inside the lock only because capacity does; nothing is copied
    // when any of them fails.
    if (!frame || size == 0 || size > lane.capacity) {
        lock.unlock();
        if (!mx)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s] invalid frame size:%u", "uartRxFrameWrite",
                           static_cast<unsigned>(size));
        return FRAME_RING_FAIL;
    }
    if (lane.full()) {
        lock.unlock();
        if (mx)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "no area to write\n");
        else
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s]  no area to write", "uartRxFrameWrite");
        return FRAME_RING_FAIL;
    }
    lane.put(frame, size, slot_meta{});
    return FRAME_RING_OK;
}

uint8_t uartRxFrameRead(uint8_t* frame, uint16_t* size) {
    const bool mx = profile().single_bus;
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    frame_lane& lane = uartsocket.rx;
    if (lane.empty()) return FRAME_RING_FAIL;
    uint16_t stored = lane.meta[lane.rb].size;
    // Checked here although take would also skip the copy: take would still report the stored
    // size, and the caller would then trust a length for which no bytes were delivered.
    if (stored > lane.capacity) {
        lane.drop();
        lock.unlock();
        if (!mx)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s] invalid queued frame size:%u",
                           "uartRxFrameRead", static_cast<unsigned>(stored));
        return FRAME_RING_FAIL;
    }
    slot_meta m = lane.take(frame);
    if (size) *size = m.size;
    return FRAME_RING_OK;
}

uint8_t uartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType) {
#ifndef ORV_PROGRAM_MX
    uint8_t source = profile().single_bus ? 0 : dali_control_source_resolve(DALI_CONTROL_SOURCE_UNKNOWN);
#else
    uint8_t source = 0;
#endif
    return uartTxFrameWriteWithSource(frame, size, cmdSum, cmdType, source);
}

uint8_t uartTxFrameWriteWithSource(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType,
                                   uint8_t controlSource) {
    const bool mx = profile().single_bus;
    if (!frame || size == 0) return FRAME_RING_FAIL;
    // Clearing the source also rules out the MQTT lane below and keeps the stored metadata the
    // same for all single-bus callers.
    if (mx) controlSource = 0;
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    if (size > uartsocket.tx.capacity) return FRAME_RING_FAIL;
    // Tested under the mutex that uartTxFrameSetOta holds while it sets the flag and clears the
    // lanes. A frame is therefore either queued before and discarded, or refused; none can slip in
    // between.
    if (!mx && uartOtaExclusive.load()) return FRAME_RING_FAIL;
    // DALI forward frames commanded over MQTT overtake the ordinary queue.
    const bool mqtt_lane = !mx && controlSource == 1 /* MQTT */ && size > 7 && frame[0] == 0xA3 &&
                           frame[1] == 0x3A && frame[2] == 0x1F && frame[3] == 0x02;
    frame_lane& lane = mqtt_lane ? mqttControlTx : uartsocket.tx;
    // Only the chosen lane counts. A full MQTT lane fails the write rather than falling back to
    // the ordinary lane, even if that one has room.
    if (lane.full()) {
        lock.unlock();
        if (mx)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "no area to write\n");
        else
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s]no area to write",
                           "uartTxFrameWriteWithSource");
        return FRAME_RING_FAIL;
    }
    slot_meta extra;
    extra.cmdSum = cmdSum;
    extra.cmdType = cmdType;
    extra.controlSource = controlSource;
    lane.put(frame, size, extra);
    lock.unlock();
    if (mx) {
        if (uart_debug_on()) append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "pframe flag:%d", cmdSum);
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s][%d]--->SIZE:%d", "uartTxFrameWrite", __LINE__,
                       size);
    } else {
        if (uart_debug_on())
            append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "pframe flag:%d,source:%s", cmdSum,
                           source_name(controlSource));
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s][%d]--->SIZE:%d,source:%s",
                       "uartTxFrameWriteWithSource", 218, size, source_name(controlSource));
    }
    return FRAME_RING_OK;
}

uint8_t uartTxFrameReadWithSource(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType,
                                  uint8_t* controlSource) {
    const bool mx = profile().single_bus;
    std::unique_lock<std::mutex> lock(frame_uart_mutex);
    frame_lane* lane = nullptr;
    // Strict priority: ordinary frames wait as long as the MQTT lane holds anything. Order is kept
    // within a lane but not between the two.
    if (!mqttControlTx.empty())
        lane = &mqttControlTx;
    else if (!uartsocket.tx.empty())
        lane = &uartsocket.tx;
    if (!lane) return FRAME_RING_FAIL;
    slot_meta m = lane->take(frame);
    // m is a private copy, so the outputs and the log lines below no longer need the lock.
    lock.unlock();
    if (size) *size = m.size;
    if (cmdSum) *cmdSum = m.cmdSum;
    if (cmdType) *cmdType = m.cmdType;
    if (controlSource) *controlSource = m.controlSource;
    if (mx) {
        if (uart_debug_on()) append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, " cmdSum:%d", m.cmdSum);
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s][%d]--->read size:%d", "uartTxFrameRead",
                       __LINE__, m.size);
    } else {
        if (uart_debug_on())
            append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, " cmdSum:%d,source:%s", m.cmdSum,
                           source_name(m.controlSource));
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s][%d]--->read size:%d,source:%s",
                       "uartTxFrameReadWithSource", 263, m.size, source_name(m.controlSource));
    }
    return FRAME_RING_OK;
}

uint8_t uartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType) {
    return uartTxFrameReadWithSource(frame, size, cmdSum, cmdType, nullptr);
}

void uartTxFrameSetOta(int active) {
    std::lock_guard<std::mutex> lock(frame_uart_mutex);
    uartOtaExclusive.store(active ? 1 : 0);
    // Only switching on discards frames; switching off just reopens the lanes. In the single-bus
    // profile the discard still happens, but later writes are accepted.
    if (active) {
        uartsocket.tx.clear();
        mqttControlTx.clear();
    }
}

// A snapshot: another thread may add or take frames as soon as the lock is released, so a
// following read must still handle failure.
int uartTxFramePending() {
    std::lock_guard<std::mutex> lock(frame_uart_mutex);
    return (!mqttControlTx.empty() || !uartsocket.tx.empty()) ? 1 : 0;
}

// ---- RF radio module -------------------------------------------------------------------------

namespace {
// Goes together with the function name passed by the RF writers: the single-bus text has no
// placeholder and needs a null name, the other needs the name for its %s.
const char* rf_full_msg() { return profile().single_bus ? "no area to write\n" : "[%s]no area to write"; }
}  // namespace

uint8_t rfUartRxFrameWrite(const uint8_t* frame, uint16_t size) {
    const frame_ring_profile& p = profile();
    // One byte stricter than the slot itself: with rf_payload 600, 599 bytes are accepted and 600
    // are refused without a message. Null and empty frames are refused later, in lane_write.
    if (size >= p.rf_payload) return FRAME_RING_FAIL;
    return lane_write(frame_rfUart_mutex, rfUartSocket.rx, frame, size, slot_meta{}, rf_full_msg(),
                      p.single_bus ? nullptr : "rfUartRxFrameWrite", false);
}

uint8_t rfUartRxFrameRead(uint8_t* frame, uint16_t* size) {
    // Same limit as the writer, rf_payload - 1. The cast is needed because the subtraction yields
    // an int.
    return lane_read_bounded(frame_rfUart_mutex, rfUartSocket.rx, frame, size, nullptr,
                             static_cast<uint16_t>(profile().rf_payload - 1));
}

uint8_t rfUartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t flag) {
    const frame_ring_profile& p = profile();
    if (size >= p.rf_payload) return FRAME_RING_FAIL;
    slot_meta extra;
    extra.cmdSum = flag;
    uint8_t r = lane_write(frame_rfUart_mutex, rfUartSocket.tx, frame, size, extra, rf_full_msg(),
                           p.single_bus ? nullptr : "rfUartTxFrameWrite", false);
    if (r == FRAME_RING_OK) {
        if (uart_debug_on()) append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "pframe cmdSum:%d", flag);
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "SIZE:%d", size);
    }
    return r;
}

uint8_t rfUartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* flag) {
    slot_meta m;
    // Reads into a local m so that flag may be null and is left untouched when the lane is empty.
    uint8_t r = lane_read(frame_rfUart_mutex, rfUartSocket.tx, frame, size, &m);
    if (r == FRAME_RING_OK && flag) *flag = m.cmdSum;
    return r;
}

uint8_t RfUdpRxFrameWrite(const uint8_t* frame, uint16_t size) {
    if (size >= profile().rf_payload) return FRAME_RING_FAIL;
    uint8_t r = lane_write(frame_RfUdp_mutex, RfUdpSocket.rx, frame, size, slot_meta{}, "no area to write\n",
                           nullptr, false);
    if (r == FRAME_RING_OK)
        append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s]  size %d\n", "RfUdpRxFrameWrite", size);
    return r;
}

uint8_t RfUdpRxFrameRead(uint8_t* frame, uint16_t* size) {
    // A local length lets the log line report the size even when the caller passes a null size.
    uint16_t n = 0;
    uint8_t r = lane_read_bounded(frame_RfUdp_mutex, RfUdpSocket.rx, frame, &n, nullptr,
                                  static_cast<uint16_t>(profile().rf_payload - 1));
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "[%s]  size %d\n", "RfUdpRxFrameRead", n);
    }
    return r;
}

// ---- report, sensor, device-bus, device-status and log rings ---------------------------------

uint8_t mqttTxFrameWrite(const uint8_t* frame, uint16_t size, uint8_t flag) {
    const bool mx = profile().single_bus;
    slot_meta extra;
    extra.flag = flag;
    // The index variant is chosen by mx in three arguments at once: the text with %d, the null
    // name and the last flag. Changing one alone would pair a format with the wrong argument type.
    return lane_write(frame_mqtt_mutex, mqttSocketFrame.tx, frame, size, extra,
                      mx ? "MQTT no area to write,index:%d\n" : "[%s]no area to write", mx ? nullptr : "mqttTxFrameWrite",
                      mx);
}

uint8_t mqttTxFrameRead(uint8_t* frame, uint16_t* size, uint8_t* flag) {
    slot_meta m;
    uint8_t r = lane_read(frame_mqtt_mutex, mqttSocketFrame.tx, frame, size, &m);
    if (r == FRAME_RING_OK && flag) *flag = m.flag;
    return r;
}

uint8_t sensorFrameWrite(const uint8_t* frame, uint16_t size) {
    const bool mx = profile().single_bus;
    return lane_write(frame_sensor_mutex, publicSensorFrame.tx, frame, size, slot_meta{},
                      mx ? "sensor frame no area to write,index:%d\n" : "[%s]no area to write",
                      mx ? nullptr : "sensorFrameWrite", mx);
}

uint8_t sensorFrameRead(uint8_t* frame, uint16_t* size) {
    return lane_read(frame_sensor_mutex, publicSensorFrame.tx, frame, size, nullptr);
}

uint8_t deviceBusFrameWrite(const uint8_t* frame, uint16_t size) {
    const bool mx = profile().single_bus;
    uint8_t r = lane_write(frame_device_bus_mutex, publicDeviceFrameBus.tx, frame, size, slot_meta{},
                           mx ? "device bus frame no area to write,index:%d\n" : "[%s]no area to write",
                           mx ? nullptr : "deviceBusFrameWrite", mx);
    if (r == FRAME_RING_OK)
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s] size:%d", "deviceBusFrameWrite", size);
    return r;
}

uint8_t deviceBusFrameRead(uint8_t* frame, uint16_t* size) {
    uint16_t n = 0;
    uint8_t r = lane_read(frame_device_bus_mutex, publicDeviceFrameBus.tx, frame, &n, nullptr);
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s] size:%d", "deviceBusFrameRead", n);
    }
    return r;
}

uint8_t deviceStatusFrameWrite(const uint8_t* frame, uint16_t size) {
    // In the single-bus profile the ring has no slots, so a record that fits 16 bytes is refused
    // as full and logged, while a longer one is refused silently.
    uint8_t r = lane_write(device_status_mutex, publiceDeviceStatusBus.tx, frame, size, slot_meta{},
                           "[%s]no area to write", "deviceStatusFrameWrite", false);
    if (r == FRAME_RING_OK)
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s] size:%d", "deviceStatusFrameWrite", size);
    return r;
}

uint8_t deviceStatusFrameRead(uint8_t* frame, uint16_t* size) {
    uint16_t n = 0;
    uint8_t r = lane_read(device_status_mutex, publiceDeviceStatusBus.tx, frame, &n, nullptr);
    if (r == FRAME_RING_OK) {
        if (size) *size = n;
        append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "[%s] size:%d", "deviceStatusFrameRead", n);
    }
    return r;
}

uint8_t logFrameWrite(const uint8_t* frame, uint16_t size, uint8_t type) {
    const bool mx = profile().single_bus;
    slot_meta extra;
    // The line type travels in the flag field and comes back through logFrameRead.
    extra.flag = type;
    // The four-channel ring refuses silently; the console message of the other cannot recurse
    // either, since the console trace never queues.
    return lane_write(log_mutex, publiceLogFrame.tx, frame, size, extra, mx ? "[%s]no area to write" : nullptr,
                      "logFrameWrite", false);
}

uint8_t logFrameRead(uint8_t* frame, uint16_t* size, uint8_t* type) {
    slot_meta m;
    uint8_t r = lane_read(log_mutex, publiceLogFrame.tx, frame, size, &m);
    if (r == FRAME_RING_OK && type) *type = m.flag;
    return r;
}

// ---- CRC-16/MODBUS ---------------------------------------------------------------------------

namespace {
// CRC contribution of each possible byte value, split into high and low halves.
struct crc_tables {
    uint8_t hi[256];
    uint8_t lo[256];
    crc_tables() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i);
            // Runs the byte through eight shift steps, low bit first, folding in the polynomial
            // whenever a 1 is shifted out. For i = 1 the value goes 0xA001, 0xF001, 0xD801 and on
            // to 0xC0C1, stored as hi 0xC0 and lo 0xC1.
            for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
            lo[i] = static_cast<uint8_t>(crc & 0xFF);
            hi[i] = static_cast<uint8_t>(crc >> 8);
        }
    }
};
// Built on the first call and only read afterwards; initialisation of a local static is
// thread-safe, so concurrent first calls are allowed.
const crc_tables& tables() {
    static const crc_tables t;
    return t;
}
}  // namespace

uint16_t Modbus_CRC16(const uint8_t* data, size_t length) {
    const crc_tables& t = tables();
    uint16_t crc = 0xFFFF;
    // A null pointer gives the initial value whatever length says, the same result as for no
    // bytes.
    if (!data) return crc;
    for (size_t i = 0; i < length; ++i) {
        uint8_t idx = static_cast<uint8_t>((crc ^ data[i]) & 0xFF);
        // Replaces eight bit steps by one lookup. For the single byte 0x00, idx is 0xFF and its
        // entry is 0x4040, so the result is 0x00FF ^ 0x4040 = 0x40BF.
        crc = static_cast<uint16_t>((crc >> 8) ^ (static_cast<uint16_t>(t.hi[idx]) << 8) ^ t.lo[idx]);
    }
    return crc;
}
