// Stand-ins for link and command-layer functions that start-up, the main loop and the rings
// call; each goes when its module lands.
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "dali/dali_cmd.h"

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

dali_cmd_flag_class gDaliCmdFlagObj;  // placeholder
