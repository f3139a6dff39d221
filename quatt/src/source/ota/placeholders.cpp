// Stand-ins for functions of this directory's modules that start-up, the main loop and the MCU
// link call; each goes when its module lands.
#include "ota/ota.h"

int pipe_ota_init() { return 0; }  // placeholder

void mcu_update_process() {}  // placeholder

int mcu_ota_start(const char*, const char*, unsigned, const mcu_ota_link_ops*) { return -1; }  // placeholder

void mcu_ota_receive(const uint8_t*, uint16_t) {}  // placeholder

void mcu_ota_transport_failed() {}  // placeholder

int mcu_ota_trace_begin(unsigned) { return 0; }  // placeholder

int mcu_ota_trace_end() { return 0; }  // placeholder

void mcu_ota_trace_tx(const uint8_t*, size_t, size_t, int, int) {}  // placeholder

void mcu_ota_trace_rx(const uint8_t*, size_t) {}  // placeholder

void mcu_ota_trace_event(const char*, uint16_t, uint32_t, const char*) {}  // placeholder

void mcu_update_report_busy(int, int) {}  // placeholder
