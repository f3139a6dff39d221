// Group database /DALI/group.db: one row per member (grouptable) and one per DALI group
// assignment (daliGroup), its repair at start-up, the load into the group model and the
// write-through statements the group operations and commands run.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "device/device.h"
#include "group/group.h"

extern sqlite3* sqlGrp;
extern uint8_t group_memory_loaded;

// group_init, then the database opened and repaired (before the registry loads).
void group_db_init();
// Opens and repairs; 0 or -1.
int group_sqlite_db_prepare();
// Loads the model once (after the registry has loaded, for its gear counts).
void group_memory_init();

// Each write returns 0, or -1 when the statement failed (the model is not rolled back).
int insert_data_groupdb(uint16_t channel, group_t group, g_device_t device);
int update_groupdb(uint16_t channel, int groupId, const char* name);
int update_groupdb_by_group_id(int groupId, const char* name);
// The members' rows of one request, all or none (before the model and the gear change).
int store_group_members(uint16_t channel, const group_t& group, const std::vector<g_device_t>& members);
// Every member row and DALI group row of the group, all or none.
int delete_group_rows(int groupId);
// deviceType 0xFFFF: every row of the group on every channel.
int delete_groupdb(uint16_t channel, int groupId, g_device_t device);
int insert_daliGrp_db(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum);
int update_daliGroupdb(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum);
int delete_daliGroupdb(uint16_t channel, int groupId);
// A gear's rows of every group follow it to a new short address (one statement).
int move_groupdb_member(uint16_t channel, uint16_t deviceType, uint16_t from, uint16_t to);
// Fills a device's list of the groups it belongs to (read from the file, not the model).
void sync_group_db_device(beyond_group_t** head, device_infor_class device);
