// Group database of the single-bus program: "/group.db" with one row per member of a group
// ("grouptable") and one row per group that owns a DALI group ("daliGroup"); every change of the
// model is written through at once, and the start-up load rebuilds the model from it.
#pragma once
#include <cstdint>

#include "device/device_types.h"
#include "group/group.h"

struct sqlite3;
extern sqlite3* sqlGrp;

int insert_data_groupdb(uint16_t channel, const group_t& group, g_device_t device);
int update_groupdb(uint16_t channel, int groupId, const char* name);
// deviceType 0xFFFF: every row of the group.
int delete_groupdb(uint16_t channel, int groupId, g_device_t device);
int delete_daliGroupdb(uint16_t channel, int groupId);
int insert_daliGrp_db(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum);
// The DALI group of the group, or -1.
int get_dali_group_db(uint16_t channel, uint16_t group_id);
// Adds the device's groups to its list (status 1); the mask of their DALI groups, or -1.
int sync_group_db_device(beyond_group_t** list, const device_infor_class& dev);
