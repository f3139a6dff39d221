// Energy storage of the single-bus program (start-up loader, the per-period records and the
// database size check).
#pragma once
#include <cstdint>

#include "device/device_types.h"

struct energy_t {
    double value;
    uint16_t year;
    uint8_t month, day, hour;
    uint8_t dateFlag;
};

void energy_init();
// Stores one period's value of a device; kind 1 hour, 2 day, 3 month, 4 year.
void update_energy_db(device_infor_class device, energy_t energy, uint8_t kind);
// Size check of the energy database (20 ms thread, every 48 s).
void monitor_energy_db();
