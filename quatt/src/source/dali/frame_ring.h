// Frame rings: bounded queues of fixed-size records with preallocated slots, through which the
// threads hand frames, reports, sensor events, parameter requests, status records and log lines
// to each other; and the CRC-16/MODBUS of the MCU frames. Both programs build this module: the
// single-bus program passes its own sizes in with frame_ring_set_profile.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Results of every ring operation.
constexpr uint8_t FRAME_RING_OK = 1;
constexpr uint8_t FRAME_RING_FAIL = 255;

// Slot payload sizes of this program (read buffers must hold one slot's payload).
#ifdef ORV_PROGRAM_MX
constexpr uint16_t FRAME_UART_PAYLOAD = 1500;
constexpr uint16_t FRAME_RF_PAYLOAD = 1500;
constexpr uint16_t FRAME_LOG_PAYLOAD = 320;
#else
constexpr uint16_t FRAME_UART_PAYLOAD = 600;
constexpr uint16_t FRAME_RF_PAYLOAD = 600;
constexpr uint16_t FRAME_LOG_PAYLOAD = 1024;
#endif
constexpr uint16_t FRAME_MQTT_PAYLOAD = 128;
constexpr uint16_t FRAME_SENSOR_PAYLOAD = 64;
constexpr uint16_t FRAME_DEVICE_BUS_PAYLOAD = 128;
constexpr uint16_t FRAME_DEVICE_STATUS_PAYLOAD = 16;

// Slot layouts, for callers that want one record's worth of buffer.
struct payload_t {
    uint8_t cmdType;
    uint8_t controlSource;
    uint16_t size;
    uint16_t cmdSum;
    uint8_t payload[FRAME_UART_PAYLOAD];
};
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
struct logPaloadFrame_t {
    uint8_t type;
    uint16_t size;
    uint8_t payload[FRAME_LOG_PAYLOAD];
};

// Slot counts, payload sizes and message variant of one program. The init functions size their
// rings from the profile in force when they run.
struct frame_ring_profile {
    bool single_bus;  // single-bus program: its messages, no MQTT lane, no transmit blocking
    uint16_t uart_slots, uart_payload;
    uint16_t rf_slots, rf_payload;  // RF records hold 1 .. rf_payload - 1 bytes
    uint16_t rfudp_slots;
    uint16_t mqtt_slots, mqtt_payload;
    uint16_t sensor_slots, sensor_payload;
    uint16_t device_bus_slots, device_bus_payload;
    uint16_t device_status_slots, device_status_payload;
    uint16_t log_slots, log_payload;
    // Switch that enables the "pframe" debug lines (none: never printed).
    const std::atomic<uint8_t>* uart_debug_switch;
};
frame_ring_profile frame_ring_profile_quatt();
frame_ring_profile frame_ring_profile_mx();
// Profile for the next init calls; the default is this program's own.
void frame_ring_set_profile(const frame_ring_profile& profile);
const frame_ring_profile& frame_ring_get_profile();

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

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF); 0xFFFF for no bytes. Frames carry it high
// byte first.
uint16_t Modbus_CRC16(const uint8_t* data, size_t length);
