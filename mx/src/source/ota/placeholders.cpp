// Stand-ins for the update worker until it lands.
#include "ota/ota.h"

ota_t ota_g{};  // placeholder

void pipe_ota_init() {}  // placeholder
