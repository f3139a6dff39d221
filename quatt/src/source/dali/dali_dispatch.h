// MCU frame dispatcher: the one consumer of the frames the MCU sends (code, length, payload).
#pragma once
#include <cstdint>

// 0 handled or ignored, -1 refused by the length checks.
int dali_cmd_handle(const uint8_t* frame, uint16_t length);
// 1 when the frame carries a firmware-update code (taken), else 0.
int dali_mcu_ota_receive_frame(const uint8_t* frame, uint16_t length);
