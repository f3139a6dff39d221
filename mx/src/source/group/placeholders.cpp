// Stand-ins for the group model until its parts land.
#include "group/group.h"

void set_group_device_beyond_automate(const sensor_t*, uint16_t, uint16_t, uint8_t) {}  // placeholder
