// Stand-ins for update functions whose owner has not landed them yet.
#include "ota/ota.h"

void mcu_ota_receive(const uint8_t*, uint16_t) {}  // placeholder
