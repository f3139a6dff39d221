// Stand-ins for the single-bus MCU link, its flags and the firmware transfer until they land.
#include "dali/dali_cmd.h"
#include "dali/mcu_ota.h"
#include "dali/uart.h"

dali_cmd_flag_class gDaliCmdFlagObj;  // placeholder

int uart_dali_write(const uint8_t*, size_t) { return 0; }  // placeholder

int upgrad_mcu_route(uint16_t*) { return -1; }  // placeholder
