// The registry's side of group membership: forgetting a group a device belonged to, and marking
// the groups of switched-off memberships off in the group model.
#pragma once
#include <cstdint>

#include "device/device_types.h"

// Removes the group from the matching device's list of groups (under the registry lock).
void deleteDeviceBeyondGroup(device_infor_class device, uint16_t groupId);
// For every membership whose status is 0, sets the group's level to 0 and the status to 1.
void set_all_group_status_by_device();
