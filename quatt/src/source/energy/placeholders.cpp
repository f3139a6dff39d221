// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "energy/energy.h"

void energy_public_db_init() {}  // placeholder
