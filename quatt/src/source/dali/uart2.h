// Serial link to the bus-controller MCU on /dev/ttyS2: byte framing with its CRC, port set-up
// with read-back and the 115200/1,500,000 probe, the receive, parse and send threads, the one
// write path with its refusals and 250 ms deadline, transport-fault recovery, the per-thread
// control-source stamp, search exclusivity and the exclusive mode of the MCU firmware update.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Which part of the system caused a bus command (stamped per thread, carried by queued frames).
enum dali_control_source_e : uint8_t {
    DALI_CONTROL_SOURCE_UNKNOWN = 0,
    DALI_CONTROL_SOURCE_MQTT = 1,
    DALI_CONTROL_SOURCE_SENSOR = 2,
    DALI_CONTROL_SOURCE_PANEL = 3,
    DALI_CONTROL_SOURCE_AUTOMATION = 4,
    DALI_CONTROL_SOURCE_BIORHYTHM = 5,
    DALI_CONTROL_SOURCE_BACNET = 6,
    DALI_CONTROL_SOURCE_POLL = 7,
    DALI_CONTROL_SOURCE_MAX = 8,
};

// Requested or read-back port settings. flow: 0 none, 1 RTS/CTS, 2 XON/XOFF.
struct dali_serial_settings {
    int baud;
    int flow;
    int data_bits;
    int stop_bits;
    char parity;  // 'N', 'E', 'O', 'S' (a read-back may also give 'M')
};

// Send-thread states.
enum dali_uart_send_e {
    SEND_CYCLE_IDLE = 0,
    SEND_STATUS = 1,
    SEND_SECOND = 2,
    SEND_WAITE_STATUS = 3,
    SEND_RETRY_STATUS = 4,
};

// Frame layout constants: start pair, code (2), length (2), payload N, CRC (2), 0D 13.
constexpr size_t DALI_FRAME_OVERHEAD = 10;
constexpr uint16_t DALI_UART_MAX_PAYLOAD = 592;

// Link values shared with the frame dispatcher and the rest of the system.
extern std::atomic<int> initUartBaudFlag;       // MCU confirmed by a valid version answer
extern std::atomic<int> uart2_actual_baud;      // 115200 or 1500000
extern std::atomic<uint8_t> mcuResFlag;         // a queue acknowledgement arrived (dispatcher sets it)
extern std::atomic<uint16_t> mcuCacheLength;    // free room it reported
extern std::atomic<uint32_t> mcu_ota_uart_generation;

// Start-up of rings, registry, MCU link and bus monitor; called once by main.
void dali_gloable_init();

// Opens and configures the port, starts the threads and probes the MCU. 0 when the MCU answered,
// -1 with errno otherwise (the threads may keep running so that the link recovers by itself).
int uart2_dali_init();

// Stops the threads and closes the port (tests and restarts of the link).
void uart2_dali_stop();

// Writes one complete frame from the calling thread. size when written, 0 when not sent by rule
// (size 0, search exclusivity, poll suppression), -1 with errno on failure.
int uart_dali_write(const uint8_t* frame, uint16_t size);
int uart_dali_write_with_source(const uint8_t* frame, uint16_t size, uint8_t source);
int uart_dali_write_internal(const uint8_t* frame, uint16_t size, uint8_t source, int ota_write);

// Write path of the MCU firmware update: A7 7A frames longer than 12 bytes with 0x0301 or 0xFExx.
int uart_mcu_ota_write(const uint8_t* frame, uint16_t size);
// Takes (nonzero) or releases (0) the link for the firmware update; 0 or -1 with errno.
int uart_mcu_ota_exclusive(int enable);
int uart_mcu_ota_is_active();
// Starts an MCU firmware update with the link operations it needs.
int mcu_ota_gateway_start(const char* path, const char* version);

// Bus-search exclusivity: while on, only A7 7A frames are written.
void dali_search_bus_exclusive_set(int active);
int dali_search_bus_exclusive_is_active();

// Stamps the calling thread's control source (8 and above store 0); returns the previous one.
uint8_t dali_control_source_set(uint8_t source);
// A given source 1..7 wins; else the thread's stamp; else the sensor, panel, MQTT flags.
uint8_t dali_control_source_resolve(uint8_t source);
const char* dali_control_source_name(uint8_t source);

// Sends the MCU version probe; the write result.
int read_mcu_sw_ver();

// Port helpers. dali_serial_open: descriptor or -1 with errno; non-blocking only for the open
// itself unless nonblocking (the MCU link: its reads follow poll and its writes wait with poll).
// dali_serial_configure and UART_Set: 0, or -1 with errno (EINVAL bad request, EPROTO read-back
// mismatch).
int dali_serial_open(const char* path, bool nonblocking = false);
int dali_serial_configure(int fd, const dali_serial_settings* requested, dali_serial_settings* actual);
int UART_Set(int fd, int speed, int flow, int databits, int stopbits, char parity);

// Receive state machine, one call per received byte (the receive thread feeds it; complete
// frames go to the receive ring as code, length, payload). Reset returns it to hunting.
void uart_receive_byte(uint8_t byte);
void uart_receive_reset();

