// Energy storage and gateway poll switches.
#pragma once
#include <cstdint>

void energy_public_db_init();
