// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "common/timer.h"

int system_init() { return 0; }  // placeholder

void system_handle() {}  // placeholder
