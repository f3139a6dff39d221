// MCU serial link of the four-channel program: the port, its receive, parse and send threads,
// the control source stamped on every frame, and the write paths.
#pragma once
#include <atomic>
#include <cstdint>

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

// Rings, registry, MCU link and bus monitor; called once by main.
void dali_gloable_init();
// 1 while the MCU firmware update holds the link.
int uart_mcu_ota_is_active();

uint8_t dali_control_source_set(uint8_t source);
uint8_t dali_control_source_resolve(uint8_t source);
const char* dali_control_source_name(uint8_t source);

// Link values shared with the frame dispatcher.
extern std::atomic<int> initUartBaudFlag;     // MCU confirmed by a valid version answer
extern std::atomic<uint8_t> mcuResFlag;       // a queue acknowledgement arrived (dispatcher sets it)
extern std::atomic<uint16_t> mcuCacheLength;  // free room it reported

// Writes one complete frame from the calling thread. size when written, 0 when not sent by rule
// (size 0, search exclusivity, poll suppression), -1 with errno on failure.
int uart_dali_write(const uint8_t* frame, uint16_t size);
int uart_dali_write_with_source(const uint8_t* frame, uint16_t size, uint8_t source);
