// Scene model of the single-bus program (start-up loader).
#pragma once

void scene_gloable_init();
