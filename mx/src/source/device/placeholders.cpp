// Stand-ins for neighbours of the device side until they land.
#include "device/device.h"

void device_list_show(int, const char*) {}  // placeholder
