// RF channel table of the single-bus program (channel 0 is the wired bus, the others are radio
// channels added over MQTT, stored in /rfChannel.db) and the RF frame output.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct rf_channel_t {
    uint16_t channel;
    uint8_t cmdFlag;
};

// Request of one RF frame.
struct _rf_frame_t {
    uint16_t channel;  // destination radio channel
    uint8_t addr;      // node address
    uint16_t cmd;
    uint8_t timeout;   // 0 send at once, else queue with this value
};

constexpr size_t RF_FRAME_LEN = 10;
constexpr size_t RF_CHANNEL_MAX = 255;

extern sqlite3* rfChannelSql;

void rf_channel_gloabl_init();
void rf_channel_insert(uint16_t channel, uint8_t type);
void rf_channel_delete(uint16_t channel);
// Adds (add) or removes the channels as one stored change: the rows first, the list after the
// commit. False when the rows could not be written (the list is then as it was); a request that
// changes nothing writes nothing.
bool rf_channel_change(const std::vector<uint16_t>& channels, bool add);
void show_rf_channle();
// "getRfChannelRes" text (cJSON formatted, caller frees with free()), or NULL.
char* get_rf_channle(int clientFd, const char* msgId);
// Copies the channels in list order into buffer (room for RF_CHANNEL_MAX); the count.
int get_board_channel_all(uint16_t* buffer);

// Builds the 10-byte frame: A5, command high byte, node address, command low byte, up to six
// value bytes, FF for the rest.
void rf_frame_build(uint8_t out[RF_FRAME_LEN], uint16_t cmd, uint8_t addr, const uint8_t* value, uint8_t len);
// Sends one RF frame. -1 when it cannot reach the node: this program never opens the RF port,
// and nothing would ever send a queued frame. Otherwise the bytes written.
int controlRfCmd(_rf_frame_t frame, const uint8_t* value, uint8_t len);
void set_rf_dest_addr(uint16_t destination);
int rfUartWrite(const uint8_t* bytes, size_t size);
// The module's entry code (six digits, a setting, never logged).
void rf_set_entry_code(const char* code);
// The RF port descriptor; the board build leaves it closed (-1). Tests hand in a pipe.
void rf_uart_attach(int fd);
