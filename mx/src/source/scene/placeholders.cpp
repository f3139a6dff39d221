// Stand-ins for the scene model until it lands.
#include "scene/scene.h"

void scene_gloable_init() {}  // placeholder
