// Internal to the board module: the gateway database, file and eth0 helpers shared by its sources.
#pragma once
#include <netinet/in.h>
#include <net/if.h>
#include <unistd.h>

#include <string>

// Opens /DALI/gateway.db into gwSql, creates and upgrades the tables and loads the settings
// rows into board_common_infor; 0, or -1 when the database cannot be opened.
int gateway_db_open_and_load();
// Deletes the reset rows of projectTable and tb_gw_infor and stores the factory address rows;
// 0, or -1 when a statement failed.
int gateway_db_factory_rows();

// File work under the path root, in C++ (no cp/mv). 0, or -1.
int board_copy_file(const std::string& from_abs, const std::string& to_abs);
int board_move_file(const std::string& from_abs, const std::string& to_abs);
int board_write_file(const std::string& abs, const std::string& text);

// Interface requests on eth0 over an IPv4 socket; false when the kernel refuses them.
bool board_eth0_request(int sock, unsigned long request, struct ifreq* ifr);
bool board_eth0_ipv4(int sock, unsigned long request, in_addr* out);  // address, netmask, broadcast
