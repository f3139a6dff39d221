// Scene database of the single-bus program: "/scene.db" with one row per scene member
// ("sceneTable") and one row per DALI scene ("daliScene"), written through at every change of the
// model and read back at start-up; and the frames that talk to the gear about scenes.
#pragma once
#include <cstdint>

#include "scene/scene.h"

struct sqlite3;
extern sqlite3* sceneSql;

int insert_data_sceneDb(uint16_t channel, const scene_t& scene, const scene_device_t& member,
                        const scene_property& property);
int update_scene_propertyDb(uint16_t channel, const scene_t& scene, const scene_device_t& member,
                            const scene_property& property);
int update_sceneDb(uint16_t channel, int sceneId, const char* name);
// devType 0xFFFF: every row of the scene.
int delete_sceneDb(uint16_t channel, int sceneId, scene_device_t member);
// Refused (logged) when any channel's row already holds that number.
int insert_dali_scene_db(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum);
int delete_dali_scene_db(uint16_t channel, int daliSid);
// The name of the scene's rows for that member into scene->sceneName.
void find_scene_db(uint16_t channel, scene_t* scene, scene_device_t member);

// REMOVE FROM SCENE n; type 1 broadcast, 2 group (address = group), 3 short address. Type 3 is
// queued on the transmit ring, 1 and 2 are written at once.
void delete_gear_scene(uint8_t n, uint8_t address, uint8_t type);
// GO TO SCENE n to the member's address (0xFFFF broadcast, 0x0401 a DALI group, else a device).
void contrl_gear_scene(uint8_t n, const scene_device_t& member);
// Stores again every DALI scene the device belongs to, from the stored rows.
void moditfy_dali_scene_by_device(const scene_device_t& member);

// Tests: the database handle closed.
void scene_db_close_for_test();
