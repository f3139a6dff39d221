// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "ota/ota.h"

int pipe_ota_init() { return 0; }  // placeholder

void mcu_update_process() {}  // placeholder

void mcu_ota_receive(const uint8_t*, uint16_t) {}  // placeholder
