// One-click runs and their database.
#pragma once
#include <cstdint>

void quickRun_gloable_init();
// One tick of all runs that are on (main loop, every second).
void quickRunRoute();
