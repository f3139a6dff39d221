// Background bus polling runtime: presence reports, reply tracking and the 500 ms hold-off
// after control traffic.
#pragma once
#include <cstdint>

// A4 4A frame from the MCU (code, length, payload).
void poll_observe_reply_frame(const uint8_t* frame, uint16_t length);
void poll_presence_set_paused(int paused);
// 1 when no control frame went out within the last 500 ms.
int poll_background_ready();
void poll_control_activity(uint64_t now_ms);
uint64_t poll_monotonic_ms();
