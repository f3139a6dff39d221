// Background bus polling runtime: presence reports, reply tracking of status queries, the
// single background memory-bank read in 2-byte steps, and the 500 ms hold-off after control
// traffic.
#pragma once
#include <cstdint>

// Register a control-gear or input-device status query (address byte 2a+1) before it is sent.
void poll_status_begin(uint8_t channel, uint8_t addr, uint64_t now);
void poll_input_status_begin(uint8_t channel, uint8_t addr, uint64_t now);
// Takes over a background bank read: 1 accepted, 0 refused (a read is pending or the
// parameters are out of range).
int poll_bank_start(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, uint8_t length);
// A bank-read step could not be written: the read ends at once.
void poll_bank_send_failed();

// A4 4A frame from the MCU (code, length, payload).
void poll_observe_reply_frame(const uint8_t* frame, uint16_t length);
void poll_presence_set_paused(int paused);
// 1 when no control frame went out within the last 500 ms.
int poll_background_ready();
void poll_control_activity(uint64_t now_ms);
uint64_t poll_monotonic_ms();
// 1 when the MCU reports presence changes for the channel (the presence poll then owns the
// online state), else 0.
int poll_presence_supported(uint8_t channel);
