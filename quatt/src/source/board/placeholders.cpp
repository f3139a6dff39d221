// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "board/channel.h"
#include "board/peripheral.h"

void channel_gloabl_init() {}  // placeholder

int RS485InitGloable() { return 0; }  // placeholder

int can_init() { return 0; }  // placeholder

int nfc_init() { return 0; }  // placeholder

int lorawan_read_reg() { return 0; }  // placeholder

void Sync_rtc_time_system() {}  // placeholder

int get_board_channel_all(uint16_t*) { return 0; }  // placeholder
