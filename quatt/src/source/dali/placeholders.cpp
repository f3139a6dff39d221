// Stand-ins for polling, search and bus-monitor functions that the link and the
// command layer call; each goes when its module lands.
#include "dali/dali_poll.h"
#include "dali/dali_search.h"
#include "dali/rf.h"
#include "dali/uart7.h"

void poll_status_begin(uint8_t, uint8_t, uint64_t) {}  // placeholder

void poll_input_status_begin(uint8_t, uint8_t, uint64_t) {}  // placeholder

int poll_bank_start(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) { return 0; }  // placeholder

void poll_bank_send_failed() {}  // placeholder

void poll_observe_reply_frame(const uint8_t*, uint16_t) {}  // placeholder

void poll_presence_set_paused(int) {}  // placeholder

int poll_background_ready() { return 1; }  // placeholder

void poll_control_activity(uint64_t) {}  // placeholder

uint64_t poll_monotonic_ms() { return 0; }  // placeholder

int uart7_dali_init() { return 0; }  // placeholder

#include "dali/rf.h"

int rfInit(const char*) { return 0; }  // placeholder

int search_rf_device(uint16_t) { return 0; }  // placeholder

int poll_presence_supported(uint8_t) { return 0; }  // placeholder

int controlRfCmd(_rf_frame_t, uint8_t*, uint8_t) { return 0; }  // placeholder
