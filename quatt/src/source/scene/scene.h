// Scene model and database of the four-channel program.
#pragma once
#include <cstdint>

void scene_gloable_init();
