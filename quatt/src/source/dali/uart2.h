// MCU serial link of the four-channel program: the port, its receive, parse and send threads,
// the control source stamped on every frame, and the write paths.
#pragma once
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
