// Circadian schedules of the four-channel program.
#pragma once
#include <cstdint>

void public_blg_rhm_init();
// One pass of the schedule engine (main loop, every second).
void bilogical_rhythm_route();
