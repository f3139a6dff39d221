// MCU firmware transfer of the single-bus program.
#pragma once
#include <cstdint>

#include "ota/ota_core.h"

// One step (the main loop calls it every 100 ms while upgradeMcuFlag is set): > 0 done, < 0
// failed, 0 running; progress gets the share of full blocks sent.
int upgrad_mcu_route(uint16_t* progress);
// The transfer's profile (for tests that drive the shared transfer directly).
const mcu_ota_profile_t* mcu_ota_single_bus();
