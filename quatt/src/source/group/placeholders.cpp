// Stand-ins for group-model functions whose owner has not landed them yet.
#include "group/group.h"

int findLocalGrpByDaliGrp(uint16_t, uint8_t, uint8_t*) { return -1; }  // placeholder
