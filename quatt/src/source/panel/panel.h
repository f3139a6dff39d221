// Panel model, database and key-event engine of the four-channel program.
#pragma once
#include <cstdint>

void panel_gloable_init();
