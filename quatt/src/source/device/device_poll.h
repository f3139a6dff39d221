// Presence and online polling, read-backs after relative controls and device parameter reads.
#pragma once
#include <cstdint>

// One read-back step (main loop, every tenth pass).
void get_device_data_from_bus();
// Start-up configuration of the DALI-2 input devices.
void dali2_device_paramer_init();
