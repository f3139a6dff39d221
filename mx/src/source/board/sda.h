// SD card of the single-bus program: detection, check, format and mount of the card, and the
// mount point that the logs, the energy database and the updates use.
#pragma once
#include <cstddef>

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
