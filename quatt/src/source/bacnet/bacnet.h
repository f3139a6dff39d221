// BACnet interface of the four-channel program: devices, groups and scenes as BACnet objects.
#pragma once
#include "device/device.h"

void bacnet_database_init();
void add_bacnet_base_db(device_infor_class deviceInfor);
int bacnet_base_init();
void bacnetDbInit(int type);
// Marks the BACnet object model for a rebuild.
void bacnetRequestRefresh();
