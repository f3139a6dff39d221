// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "biorhythm/biorhythm.h"

void public_blg_rhm_init() {}  // placeholder

void bilogical_rhythm_route() {}  // placeholder
