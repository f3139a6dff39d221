// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "board/board.h"
#include "board/channel.h"
#include "board/network.h"
#include "board/peripheral.h"

void channel_gloabl_init() {}  // placeholder

int RS485InitGloable() { return 0; }  // placeholder

int can_init() { return 0; }  // placeholder

int nfc_init() { return 0; }  // placeholder

int lorawan_read_reg() { return 0; }  // placeholder

void gateway_db_init() {}  // placeholder

int board_comm_init() { return 0; }  // placeholder

int sync_gateway_infor_to_db() { return 0; }  // placeholder

int get_local_network() { return -1; }  // placeholder

int clear_gateway_ip_retry_count() { return 0; }  // placeholder

int gateway_network_refresh() { return 0; }  // placeholder
