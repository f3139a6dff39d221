// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "quickRun/quickRun.h"

void quickRun_gloable_init() {}  // placeholder

void quickRunRoute() {}  // placeholder
