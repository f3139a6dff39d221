// Stand-ins for BACnet operations whose module has not landed yet.
#include "bacnet/bacnet.h"

void bacnet_database_init() {}  // placeholder

void add_bacnet_base_db(device_infor_class) {}  // placeholder

int bacnet_base_init() { return 0; }  // placeholder

void bacnetDbInit(int) {}  // placeholder

void bacnetRequestRefresh() {}  // placeholder

void update_bacnet_device_status(channel_device_t) {}  // placeholder

void update_bacnet_device_fault_status(channel_device_t) {}  // placeholder
