// Poll route of the single-bus registry: one step per call walks the records, asks each lamp
// for its status (three unanswered queries in a row mark it offline), and with energy
// collection on reads its energy meter (or estimates its energy), rolls its hour, day, month and
// year counters and reads its alarm block.
#pragma once
#include <cstdint>

#include "device/device_types.h"

enum device_cycle_e : uint8_t {
    DEVICE_ROUTE_IDLE = 0,
    DEVICE_ROUTE_STATUS = 1,
    DEVICE_ROUTE_ENERGY = 2,
    DEVICE_ROUTE_ALARM = 3,
    DEVICE_ROUTE_END = 4,
};
enum clear_energy_flag_e : uint8_t {
    CLEAR_DEFUALT_FLAG = 0,
    CLEAR_HOUR_FLAG = 1,
    CLEAR_DAY_FLAG = 2,
    CLEAR_MON_FLAG = 3,
    CLEAR_YEAR_FLAG = 4,
};
// Bits of the step's bakType.
constexpr uint16_t POLL_BAK_OFFLINE = 0x2;
constexpr uint16_t POLL_BAK_ENERGY = 0x8;
constexpr uint16_t POLL_BAK_ROUND_END = 0x10;
constexpr uint32_t POLL_STATUS_TIMEOUT_MS = 500;
constexpr uint8_t POLL_FAILURE_LIMIT = 3;

device_status_bak_t get_device_onoffline_route();
void get_dali_device_energy(uint8_t addr);
void get_device_waring_infor(uint8_t addr);
uint64_t device_poll_monotonic_ms();

// Test seams: the monotonic clock (null: CLOCK_MONOTONIC) and the route's state back to its
// start.
void device_poll_set_clock(uint64_t (*clock_ms)());
void device_poll_reset_for_test();
