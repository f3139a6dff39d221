// Circadian schedules of the single-bus program (start-up loader and route).
#pragma once

void public_blg_rhm_init();
void bilogical_rhythm_route();
