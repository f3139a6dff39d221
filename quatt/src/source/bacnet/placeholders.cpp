// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "bacnet/bacnet.h"

int bacnet_base_init() { return 0; }  // placeholder

void bacnetDbInit(int) {}  // placeholder

void bacnetRequestRefresh() {}  // placeholder
