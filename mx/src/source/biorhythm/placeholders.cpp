// Stand-ins for the circadian schedules until they land.
#include "biorhythm/biorhythm.h"

void public_blg_rhm_init() {}  // placeholder

void bilogical_rhythm_route() {}  // placeholder
