// Timer threads and the device poll route of the single-bus program, with the poll and energy
// gather switches.
#pragma once
#include <cstdint>

void system_init();
// One step of the poll route (main loop, every 100 ms).
void system_handle();
void set_gateway_poll_enable(uint8_t enable);
uint8_t get_gateway_poll_enable();
void set_gateway_energy_gather_enable(uint8_t enable);
uint8_t get_gateway_energy_gather_enable();
