// Scene model and database of the four-channel program.
#pragma once
#include <cstdint>

void scene_gloable_init();
// REMOVE FROM SCENE sceneId to broadcast on every board channel (channel 0 without any).
void delete_scene_all_channel(int sceneId);
