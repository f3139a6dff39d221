// Board channel list of the four-channel program: the wired channels of the bus count and the
// radio channels (above 4) added by commands, the latter stored in /DALI/channel.db.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <vector>

constexpr int BOARD_CHANNEL_MAX = 64;  // at most this many channels are handed out

extern sqlite3* channelSql;

// Empties the list, adds channel 0 (and 1 to 3 with four buses) and the stored channels.
void channel_gloabl_init();
// Appends channel unless listed; type 1 also stores it.
void channel_insert(uint16_t channel, uint8_t type);
// Adds (add) or removes the channels as one stored change: the rows first, the list after the
// commit. False when the rows could not be written (the list is then as it was); a request that
// changes nothing writes nothing.
bool channel_change(const std::vector<uint16_t>& channels, bool add);
// Unlinks channel and deletes its row; 0.
int delete_channel_public(uint16_t channel);
// Copies the listed channel numbers in list order (at most BOARD_CHANNEL_MAX); their count.
int get_board_channel_all(uint16_t* buff);
// True for a listed radio channel (above 4).
bool channel_is_radio(uint16_t channel);
// "getRfChannelRes" with the listed channels above 4 (formatted JSON, caller frees with free()),
// or NULL.
char* get_rf_channle(int clientFd, const char* msgId);
// Logs the list.
void show_board_channle();
