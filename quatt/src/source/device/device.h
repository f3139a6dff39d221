// Device registry of the four-channel program.
#pragma once
#include <cstdint>

// Start-up of the device side.
void device_gloable_init();
// 1 when the channel now holds more control gear than before its last clear-out (gearSum above
// gearSumOld), else 0.
int device_channel_gear_grew(uint16_t channel);
