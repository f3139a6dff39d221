// Stand-ins for the scene model until it lands.
#include "scene/scene.h"

void scene_gloable_init() {}  // placeholder

void delete_scene_all_channel(int) {}  // placeholder

char* getSceneList(const char*) { return nullptr; }  // placeholder

int scene_device_control(uint16_t, int, uint8_t) { return -1; }  // placeholder
