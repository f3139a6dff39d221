// BACnet interface of the four-channel program: devices, groups and scenes as BACnet objects.
#pragma once
#include "device/device.h"

void bacnet_database_init();
void add_bacnet_base_db(device_infor_class deviceInfor);
int bacnet_base_init();
void bacnetDbInit(int type);
// Marks the BACnet object model for a rebuild.
void bacnetRequestRefresh();
// Present values of a device's BACnet objects from its registry record.
void update_bacnet_device_status(channel_device_t channel_device);
// Lamp, gear and communication failure objects of a gear from its registry record.
void update_bacnet_device_fault_status(channel_device_t channel_device);
