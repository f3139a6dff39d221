// Frame rings: bounded queues of fixed-size records with preallocated slots, through which the
// threads hand frames, reports, sensor events, parameter requests, status records and log lines
// to each other. Both programs build this module; each program's main passes its profile (slot
// counts, payload sizes, trace texts, log sink) in with frame_ring_set_profile before the first
// init call.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// Results of every ring operation.
constexpr uint8_t FRAME_RING_OK = 1;
constexpr uint8_t FRAME_RING_FAIL = 255;

// Payload sizes both programs use (the MCU, RF and log slot sizes are the program's own; see
// its profile).
constexpr uint16_t FRAME_MQTT_PAYLOAD = 128;
constexpr uint16_t FRAME_SENSOR_PAYLOAD = 64;
constexpr uint16_t FRAME_DEVICE_BUS_PAYLOAD = 128;
constexpr uint16_t FRAME_DEVICE_STATUS_PAYLOAD = 16;

// Slot layouts, for callers that want one record's worth of buffer.
struct mqttPayload_t {
    uint16_t size;
    uint8_t flag;
    uint16_t socketFd;
    uint8_t payload[FRAME_MQTT_PAYLOAD];
};
struct SensorPanelPayload_t {
    uint16_t size;
    uint8_t payload[FRAME_SENSOR_PAYLOAD];
};
struct devicePayload_t {
    uint16_t size;
    uint8_t payload[FRAME_DEVICE_BUS_PAYLOAD];
};
struct deviceStatusFrame_t {
    uint16_t size;
    uint8_t payload[FRAME_DEVICE_STATUS_PAYLOAD];
};

// The program's console trace (append_history in both programs): type 0 debug, 1 info.
using frame_ring_log_fn = void (*)(const char* file, int lineno, int type, const char* format, ...);
constexpr int FRAME_RING_TRACE_DEBUG = 0;
constexpr int FRAME_RING_TRACE_INFO = 1;

// One trace text of the profile. fmt null: nothing is printed. A "full" text takes the ring's
// name (or, with index set, the slot index) as its one argument; the transmit traces take the
// arguments their comment names. Arguments a text does not use are ignored.
struct frame_ring_text {
    const char* fmt = nullptr;
    const char* name = nullptr;
    int line = 0;        // the line number the transmit traces print
    bool index = false;  // full texts: print the slot index instead of the name
};

// Slot counts, payload sizes, behaviour and texts of one program. The init functions size their
// rings from the profile in force when they run; without a profile every ring has no slots.
struct frame_ring_profile {
    uint16_t uart_slots, uart_payload;
    uint16_t rf_slots, rf_payload;  // RF records hold 1 .. rf_payload - 1 bytes
    uint16_t rfudp_slots;
    uint16_t mqtt_slots, mqtt_payload;
    uint16_t sensor_slots, sensor_payload;
    uint16_t device_bus_slots, device_bus_payload;
    uint16_t device_status_slots, device_status_payload;
    uint16_t log_slots, log_payload;
    // DALI forward frames commanded over MQTT take a lane of their own, served first.
    bool mqtt_lane;
    // uartTxFrameSetOta(1) makes both transmit lanes refuse writes.
    bool ota_blocks_tx;
    // Source of a frame queued without one (the calling thread's); null: 0.
    uint8_t (*resolve_source)();
    // Name of a control source for the traces; null: sources are neither kept nor printed.
    const char* (*source_name)(uint8_t source);
    // Switch that enables the "pframe" debug lines (none: never printed).
    const std::atomic<uint8_t>* uart_debug_switch;
    frame_ring_log_fn log;  // null: no traces
    // MCU link texts: a refused write (name, size), a refused queued record (name, size), full
    // receive and transmit lanes (name).
    frame_ring_text rx_bad_size, rx_bad_queued, rx_full, tx_full;
    // Transmit traces: the debug lines take (cmdSum, source name), the others (name, line,
    // size, source name).
    frame_ring_text tx_write_debug, tx_write, tx_read_debug, tx_read;
    // Full texts of the other rings.
    frame_ring_text rf_rx_full, rf_tx_full, rfudp_full, mqtt_full, sensor_full, device_bus_full,
        device_status_full, log_full;
};
// Profile for the next init calls.
void frame_ring_set_profile(const frame_ring_profile& profile);
const frame_ring_profile& frame_ring_get_profile();

// A consumer thread waits on a waker instead of sleeping and looking: every record stored in a
// ring bound to it wakes it, and so does a kick from anyone who has other work for it (a stop,
// a flag). A kick is kept until the next wait, so a record stored between a reader's empty read
// and its wait is never missed.
class frame_ring_waker {
public:
    void kick();
    // Until kicked or the deadline passes; true when kicked (the kick is used up).
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_for(std::chrono::microseconds timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }
    // For a loop that counts its passes of pass_us, called when a pass has ended: sleeps
    // through the passes after it that have nothing to do (quiet() says how many, after those
    // counted so far), counting each with count_quiet, until the next pass with work is due.
    // A kick counts the passes that went by and asks quiet() again, so work that arrives is
    // done in its own pass, never earlier. Returns the quiet passes counted.
    long sleep_quiet_passes(long pass_us, const std::function<long()>& quiet,
                            const std::function<void()>& count_quiet);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool kicked_ = false;
};

// The rings a waker can be bound to (the MCU transmit ring with its MQTT lane is one).
enum frame_ring_id {
    FRAME_RING_UART_RX,
    FRAME_RING_UART_TX,
    FRAME_RING_RF_RX,
    FRAME_RING_RF_TX,
    FRAME_RING_RFUDP,
    FRAME_RING_MQTT,
    FRAME_RING_SENSOR,
    FRAME_RING_DEVICE_BUS,
    FRAME_RING_DEVICE_STATUS,
    FRAME_RING_LOG,
    FRAME_RING_COUNT
};
// From now on every record stored in ring kicks waker (null: none). A ring has one waker; a
// waker may serve several rings. The waker must outlive the binding.
void frame_ring_bind(frame_ring_id ring, frame_ring_waker* waker);
// 1 when the next read of ring would return a record, else 0.
int frame_ring_pending(frame_ring_id ring);

// While a command runs on a thread (the MQTT worker, a broker thread), the log writer, the report
// loop, the sensor thread and the console writer need not wake for each record it stores: a hold
// open on the thread keeps those kicks, and each waker kicked meanwhile is kicked once at
// frame_ring_kick_flush (the reply is out) or when the hold ends. The MCU transmit ring and a
// ring past half full wake their reader at once. Holds nest; the outermost one's end kicks.
// (Not effect_hold: that one keeps the records themselves back until a change is stored.)
class frame_ring_kick_hold {
public:
    frame_ring_kick_hold();
    ~frame_ring_kick_hold();
    frame_ring_kick_hold(const frame_ring_kick_hold&) = delete;
    frame_ring_kick_hold& operator=(const frame_ring_kick_hold&) = delete;
};
// Kicks what this thread's hold keeps; the hold stays open. Nothing without a hold.
void frame_ring_kick_flush();
// For a consumer fed outside the rings (the console writer): kicks waker, or keeps the kick for
// this thread's hold (false); urgent kicks at once all the same.
bool frame_ring_kick(frame_ring_waker& waker, bool urgent = false);

// Initialisers (create the mutex, size and empty the rings).
void frame_init();  // MCU link rings (rx, tx, MQTT lane), RF ring, RF-UDP ring
void mqtt_frame_init();
void sensor_frame_init();
void deviceBusFrameInit();
void deviceStatusFrameInit();
void logFrameInit();

// MCU link: frames from the MCU (command, length, payload).
uint8_t uartRxFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t uartRxFrameRead(uint8_t* frame, uint16_t* size);
// MCU link: queued frames for the MCU. The source is resolved from the calling thread; a frame
// commanded over MQTT that carries DALI forward frames (A3 3A 1F 02 ...) takes the MQTT lane.
uint8_t uartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType);
uint8_t uartTxFrameWriteWithSource(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType,
                                   uint8_t controlSource);
// The MQTT lane is served first. controlSource may be null.
uint8_t uartTxFrameReadWithSource(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType,
                                  uint8_t* controlSource);
uint8_t uartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* cmdSum, uint8_t* cmdType);
// While set, both transmit lanes refuse writes; setting it discards what they hold.
void uartTxFrameSetOta(int active);
int uartTxFramePending();

// RF radio module (the flag of a transmit record is kept in cmdSum).
uint8_t rfUartRxFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t rfUartRxFrameRead(uint8_t* frame, uint16_t* size);
uint8_t rfUartTxFrameWrite(const uint8_t* frame, uint16_t size, uint16_t flag);
uint8_t rfUartTxFrameRead(uint8_t* frame, uint16_t* size, uint16_t* flag);

// RF-to-UDP relay requests.
uint8_t RfUdpRxFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t RfUdpRxFrameRead(uint8_t* frame, uint16_t* size);

// Report records for the main loop's report step.
uint8_t mqttTxFrameWrite(const uint8_t* frame, uint16_t size, uint8_t flag);
uint8_t mqttTxFrameRead(uint8_t* frame, uint16_t* size, uint8_t* flag);

// Sensor cache frames for the sensor engine.
uint8_t sensorFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t sensorFrameRead(uint8_t* frame, uint16_t* size);

// Device-parameter requests for the timer thread.
uint8_t deviceBusFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t deviceBusFrameRead(uint8_t* frame, uint16_t* size);

// Device-status records for the poll route.
uint8_t deviceStatusFrameWrite(const uint8_t* frame, uint16_t size);
uint8_t deviceStatusFrameRead(uint8_t* frame, uint16_t* size);

// Log lines with their type for the log writer; a full ring refuses silently so that logging
// never recurses.
uint8_t logFrameWrite(const uint8_t* frame, uint16_t size, uint8_t type);
uint8_t logFrameRead(uint8_t* frame, uint16_t* size, uint8_t* type);
// The next log line as the writers take it, ended by a NUL: line holds max + 1 bytes, max at
// least the log ring's payload. False when the ring is empty.
bool logFrameTake(uint8_t* line, uint16_t max, uint16_t* size, uint8_t* type);
