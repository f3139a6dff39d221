// Board channel list of the four-channel program (channel.db).
#pragma once
#include <cstdint>

// Channel 0 (and 1 to 3 with four buses) and the stored channels.
void channel_gloabl_init();
