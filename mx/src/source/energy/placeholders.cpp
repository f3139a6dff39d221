// Stand-ins for the energy storage until it lands.
#include "energy/energy.h"

void energy_init() {}  // placeholder
