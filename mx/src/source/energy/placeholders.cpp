// Stand-ins for the energy storage until it lands.
#include "energy/energy.h"

void energy_init() {}  // placeholder

void update_energy_db(device_infor_class, energy_t, uint8_t) {}  // placeholder

void monitor_energy_db() {}  // placeholder
