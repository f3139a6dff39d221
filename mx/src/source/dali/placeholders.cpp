// Stand-ins for the single-bus firmware transfer until it lands.
#include "dali/mcu_ota.h"

int upgrad_mcu_route(uint16_t*) { return -1; }  // placeholder
