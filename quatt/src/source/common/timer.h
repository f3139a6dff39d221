// Timer threads of the four-channel program: the 10 ms tick, the system timer thread and the
// device poll route that the main loop calls.
#pragma once
#include <cstdint>

// Interval timer and timer threads; 0 or the result of the last failure.
int system_init();
// One step of the device poll route (main loop, every tenth pass).
void system_handle();
