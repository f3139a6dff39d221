// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "automation/automation.h"

void automation_init() {}  // placeholder

void automation_run(uint16_t) {}  // placeholder
