// Stand-ins for link and command-layer functions that start-up, the main loop and the rings
// call; each goes when its module lands.
#include "dali/frame_ring.h"
#include "dali/dali_poll.h"
#include "dali/dali_search.h"
#include "dali/uart2.h"

// placeholder: only the rings of the real start-up, so reports and requests can flow.
void dali_gloable_init() {
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
}

int uart_mcu_ota_is_active() { return 0; }  // placeholder

uint8_t dali_control_source_set(uint8_t) { return DALI_CONTROL_SOURCE_UNKNOWN; }  // placeholder

uint8_t dali_control_source_resolve(uint8_t) { return DALI_CONTROL_SOURCE_UNKNOWN; }  // placeholder

const char* dali_control_source_name(uint8_t) { return "DEFAULT"; }  // placeholder

std::atomic<int> initUartBaudFlag{0};      // placeholder
std::atomic<uint8_t> mcuResFlag{0};        // placeholder
std::atomic<uint16_t> mcuCacheLength{0};   // placeholder

int uart_dali_write(const uint8_t*, uint16_t) { return -1; }  // placeholder

int uart_dali_write_with_source(const uint8_t*, uint16_t, uint8_t) { return -1; }  // placeholder

void poll_status_begin(uint8_t, uint8_t, uint64_t) {}  // placeholder

void poll_input_status_begin(uint8_t, uint8_t, uint64_t) {}  // placeholder

int poll_bank_start(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) { return 0; }  // placeholder

void poll_bank_send_failed() {}  // placeholder

void dali_search_answer_handle(const dali_frame_t*, uint16_t) {}  // placeholder

#include "dali/rf.h"

int rfInit(const char*) { return 0; }  // placeholder
