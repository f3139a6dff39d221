// BACnet interface of the four-channel program: devices, groups and scenes as BACnet objects.
#pragma once
#include "device/device.h"

void bacnet_database_init();
void add_bacnet_base_db(device_infor_class deviceInfor);
