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

#include <atomic>
// Set by the identify commands: the timer thread blinks the LED 20 times and clears it.
extern std::atomic<uint8_t> identifyGwLedFlag;
// 1 while the 20 ms thread may run; the program update clears it.
extern std::atomic<uint8_t> process_exit_flag;
// The SIGALRM handler: raises the 100 ms tick.
void systick_signal(int sig);
// One resource watchdog check: the program's own memory and CPU share as top shows them; above
// the limits at 00:00 with the bus idle, the program ends for the service manager to restart it.
void find_max_vsz_process();
