// Presence and online polling of the devices on each bus, the poll request that the poll route
// keeps in flight, read-backs after relative controls and the device parameter reads.
#pragma once
#include <ctime>

#include "device/device.h"

// bakType bits of the poll results.
enum : uint16_t {
    POLL_BAK_ONOFFLINE = 0x02,  // value[0]: 1 online, 0 offline
    POLL_BAK_ENERGY = 0x08,     // the four totals and clearEnergyFlag are filled
    POLL_BAK_ROUND_END = 0x10,  // the walk passed the last device of the last channel
    POLL_BAK_IDLE = 0x80,       // nothing to walk now: wait and start again later
};

// One presence-table change turned into an online or offline change of the registry (bit 0x02),
// or a zero record when there is none.
device_status_bak_t get_dali_presence_change();
// One step of the walk through the registry: status query, answer, energy, diagnostics.
device_status_bak_t get_device_onoffline_route();
// Ends the poll request in flight: clears routeStatusFlag and cancels the pending status query
// and bank read. Called when a poll frame could not be written and before others take the bus.
void gateway_poll_request_abort();
// Energy gathering starts afresh for every device (the gathering switch changed).
void reset_device_energy_gather_runtime();
// One read-back step (main loop, every tenth pass).
void get_device_data_from_bus();
// Start-up configuration of the DALI-2 input devices.
void dali2_device_paramer_init();
// The same for the input devices of one channel after a search.
void dali2_device_paramer_sync(uint16_t channel);

// Test seam: the monotonic clock (ms) and the local time the walk uses. A null table or entry
// uses the real one.
struct device_poll_ops_t {
    uint64_t (*now_ms)();
    void (*local_time)(struct tm* out);
};
void device_poll_ops_set(const device_poll_ops_t* ops);
// The walk, presence and read-back state back to process start (tests).
void device_poll_reset();
