// SD card of the single-bus program: detection, check, format and mount of the card, and the
// mount point that the logs, the energy database and the updates use.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

enum sda_e {
    SDA_SUCCESS = 0,     // mounted
    SDA_NONE = 1,        // no card device
    SDA_NO_SPACE = 2,    // size unreadable
    SDA_FORMAT_NONE = 3, // to be formatted
    SDA_INIT_ERRRO = 4,  // to be repaired
};

int sda_init();
int get_sda_device_path(char* buffer, size_t size);
int get_sda_mount_path(char* buffer, size_t size);
// 0 when the device is mounted afterwards, -1 when not.
int mount_sda_device(const char* device);
// Runs one fixed command (argument vector, no shell), its output appended to log_file;
// returns its exit status, -1 for an empty command.
int run_sda_cmd(const std::vector<std::string>& argv, const char* log_file);
// Replaces the tb_sda row with that id; 0 or -1.
int insert_sda_infor(int id, int value);
// The check thread body: once a second repairs or formats the card as sda_status asks.
void system_sda_check_route();
// One second's work of the check thread; 0 when the thread should end.
int sda_check_step();
// Attempt counters (rows 0 and 1 of tb_sda) as last read or stored.
int sda_init_count();
int sda_format_count();
