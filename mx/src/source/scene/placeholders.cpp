// Stand-ins for the scene model until it lands.
#include "scene/scene.h"

void scene_gloable_init() {}  // placeholder

void delete_scene_all_channel(int) {}  // placeholder

char* getSceneList(const char*) { return nullptr; }  // placeholder

void set_scene_device_beyond_automate(const sensor_t*, uint16_t, uint16_t, uint8_t) {}  // placeholder
int scene_device_control(uint16_t, int, uint8_t) { return -1; }  // placeholder
