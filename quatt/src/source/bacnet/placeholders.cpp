// Stand-ins for BACnet operations whose module has not landed yet.
#include "bacnet/bacnet.h"

void update_bacnet_device_fault_status(channel_device_t) {}  // placeholder
