// Network state of the single-bus program: br-lan's MAC and IPv4 settings, the serial number
// derived from the MAC, the start-up address wait, the time zone, the RTC and the factory-reset
// step of the reset command.
#pragma once
#include <linux/rtc.h>

#include <cstddef>
#include <cstdint>

int get_local_network();
int board_network_refresh();
void board_comm_init();
int get_system_timezone();
void Sync_rtc_time_system();
void set_rtc_time(struct rtc_time tm);
void update_network_count(int number);
// One step of the factory reset; 0 while running, 1 when done. Called every 100 ms.
int reset_gateway_loop();
void makeFrameGwResetUdp();

// 1 when a DHCP-mode address (host byte order) is usable: not 0/8, 127/8, 169.254/16,
// multicast or the limited broadcast.
int network_address_usable(uint32_t host_order);
// The static-mode default gateway: the address with its last number replaced by 1.
int network_static_gateway(const char* ip, char* out, size_t size);
// 1 for a text that can be a TZ value: every form the time-zone command writes ("UTC-8",
// "UTC+5:30", ...); 0 for what cannot be one.
int timezone_label_valid(const char* text, size_t len);
