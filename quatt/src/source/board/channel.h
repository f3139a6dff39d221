// Board channel list of the four-channel program (channel.db).
#pragma once
#include <cstdint>

// Channel 0 (and 1 to 3 with four buses) and the stored channels.
void channel_gloabl_init();
// Copies the listed channel numbers in list order (room for 256); returns their count.
int get_board_channel_all(uint16_t* buff);
