// Push-button panel model of the four-channel program and its stored key timings.
#pragma once
#include <cstdint>

#include "device/device.h"

struct panel_t {
    uint16_t devType;
    uint16_t channel;
    uint8_t address;
    char gwSn[17];
};

struct panel_paramer_t {
    uint8_t enableStatus;
    int16_t keyShortTime, keyDoubleTime, keyLongTime;
};

// 1 row found, 0 none, -1 database error.
int sync_panel_paramer(panel_t panel, panel_paramer_t* panel_paramer);
void panel_paramer_insert_db(device_infor_class device_infor, device_parame_t device_paramer);
void panel_paramer_delete_db(device_infor_class device_infor);
void panel_gloable_init();
