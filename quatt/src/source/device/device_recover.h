// Address recovery: devices whose stored serial number is known are moved back to the short
// address recorded for them, one MCU address change at a time, swapping through a temporary
// address when another device took the place. The search machine calls these steps.
#pragma once
#include <cstdint>

#include "device/device.h"
#include "device/device_search.h"
#include "device/recover_steps.h"

// The planned move: flag 1 direct move, 2 swap.
struct set_out_addr_t {
    int flag;
    uint8_t sourceAddr;  // the address to restore
    uint8_t mAddr;       // direct move: the device's current address; swap: the occupant's
    uint8_t curAddr;     // the current address of the device being restored
};
extern set_out_addr_t g_set_out_addr;
// The temporary address used for swaps; 255 when none is known.
extern uint8_t g_modify_address;

// Verification of the recovery list against the registry: -1 ambiguous, -2 a device missing,
// 1 a device must move, 0 every device is back (its records are then removed).
int judge_source_recover_addr(uint16_t channel, uint16_t type);
// Plans one move: -1 unknown or ambiguous serial, -2 the MCU disagrees, 0 nothing to do, 1 planned.
int set_source_addr_by_sn(const char* sn, uint8_t sourceAddr, uint16_t channel, uint16_t type);
// Chooses the temporary address: 0 chosen, -2 deferred (bitmaps), -1 nothing to free; 1 when a
// device's address is being deleted to make room (the recovery step waits for it).
int get_tmp_addr_device_list(uint16_t channel, uint16_t type);
// The registry records of the channel and kind at oldAddr1 get newAddr1, those at oldAddr2
// (below 64) newAddr2, both decided on the addresses before the call.
void update_recover_runtime_addresses(uint16_t channel, uint16_t type, uint16_t oldAddr1, uint16_t newAddr1,
                                      uint16_t oldAddr2, uint16_t newAddr2);
// One step of the recovery of a channel and kind: 0 running, 1 finished (to the kind's end
// state), 2 a recovery ran and a new search of the kind must verify it.
int set_recover_addr_step(uint16_t channel, uint16_t type);
