// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "scene/scene.h"

void scene_gloable_init() {}  // placeholder

int findDaliScene(int, int) { return -1; }  // placeholder

int find_device_from_scene(uint16_t, int, scene_device_t) { return 0; }  // placeholder

void delete_gear_scene(uint8_t, uint8_t, uint8_t, uint8_t) {}  // placeholder

char* getSceneList(const char*, uint8_t) { return nullptr; }  // placeholder

void delete_scene_all_channel(int) {}  // placeholder

int insert_scene_device(uint16_t, scene_t, scene_device_t, scene_property, uint8_t) { return 0; }  // placeholder
