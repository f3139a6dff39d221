// Program update and MCU firmware update of the four-channel program.
#pragma once
#include <cstdint>

int pipe_ota_init();
// Drives a requested MCU firmware update (main loop, every 100 ms).
void mcu_update_process();
// MCU answer frame (code, length, payload) offered to the running MCU update.
void mcu_ota_receive(const uint8_t* frame, uint16_t length);
