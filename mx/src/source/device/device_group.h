// The registry's side of group state: the groups of switched-off memberships are marked off in
// the group model.
#pragma once
#include <cstdint>

#include "device/device_types.h"

// For every membership whose status is 0, sets the group's level to 0 and the status to 1.
void set_all_group_status_by_device();
