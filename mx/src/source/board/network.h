// Network state of the single-bus program: br-lan's MAC and IPv4 settings, the serial number
// derived from the MAC, the time zone and the RTC.
#pragma once

int get_local_network();
int board_network_refresh();
void board_comm_init();
int get_system_timezone();
void Sync_rtc_time_system();
