// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "scene/scene.h"

void scene_gloable_init() {}  // placeholder

void delete_scene_all_channel(int) {}  // placeholder
