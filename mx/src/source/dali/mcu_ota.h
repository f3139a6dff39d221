// MCU firmware transfer of the single-bus program.
#pragma once
#include <cstdint>

// One step: > 0 done, < 0 failed, 0 running (progress may be updated).
int upgrad_mcu_route(uint16_t* progress);
