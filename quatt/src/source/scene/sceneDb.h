// Scene database /DALI/scene.db: one row per scene member with its stored values (sceneTable)
// and one per DALI scene assignment (daliScene), the load into the scene model at start-up and
// the write-through statements.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "scene/scene.h"

extern sqlite3* sceneSql;

// Each write returns 0, non-zero when the statement failed (the model keeps the change).
int insert_data_sceneDb(uint16_t channel, scene_t scene, scene_device_t member, scene_property property);
int update_scene_propertyDb(uint16_t channel, scene_t scene, scene_device_t member, scene_property property);
int update_sceneDb(uint16_t channel, int id, const char* name);
// devType 0xFFFF: every row of the scene on that channel.
int delete_sceneDb(uint16_t channel, int id, scene_device_t member);
int insert_dali_scene_db(int channel, int sceneId, uint8_t daliSid, uint8_t deviceSum);
int delete_dali_scene_db(int channel, int daliSid);
// A gear's member rows of every scene follow it to a new short address (one statement).
int move_scenedb_member(uint16_t channel, uint16_t devType, uint16_t from, uint16_t to);
