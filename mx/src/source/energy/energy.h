// Energy storage of the single-bus program (start-up loader).
#pragma once

void energy_init();
