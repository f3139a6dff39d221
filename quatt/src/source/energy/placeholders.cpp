// Stand-ins for energy-module functions called before that module lands.
#include "energy/energy.h"

int get_gateway_poll() { return 1; }  // placeholder
