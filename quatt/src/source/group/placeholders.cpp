// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "group/group.h"

void group_db_init() {}  // placeholder

void group_memory_init() {}  // placeholder

int broadcast2Group(uint16_t) { return 0; }  // placeholder
