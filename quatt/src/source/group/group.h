// Group model, control and database of the four-channel program.
#pragma once
#include <cstdint>

void group_db_init();
void group_memory_init();
// Re-sends the group assignments of a channel after a search found more gear; 0 or -1.
int broadcast2Group(uint16_t channel);
