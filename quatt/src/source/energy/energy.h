// Energy storage of the four-channel program: per-device hour, day, month and year totals.
#pragma once
#include "device/device.h"

// The device's stored totals for the current date (energyWrite = hour value).
device_iot_data_class device_energy_init(device_infor_class device_infor);
void energy_public_db_init();

// 1 when the gateway poll switch is on.
int get_gateway_poll();
// 1 when the energy gathering switch is on.
int get_gateway_energy_gather();
// Switch and store the poll and energy-gather switches; 0 on success.
int set_gateway_poll(uint8_t enable);
int set_gateway_energy_gather(uint8_t enable);

// Periods of the energy rows (energy_db_m) and the period that just began (clear_energy_flag_e).
enum energy_db_m : uint8_t { HOUR_DB_WRITE = 1, DAY_DB_WRITE = 2, MON_DB_WRITE = 3, YEAR_DB_WRITE = 4 };
enum clear_energy_flag_e : uint8_t {
    CLEAR_DEFUALT_FLAG = 0,
    CLEAR_HOUR_FLAG = 1,
    CLEAR_DAY_FLAG = 2,
    CLEAR_MON_FLAG = 3,
    CLEAR_YEAR_FLAG = 4,
};

// One energy value with its date.
struct energy_t {
    double value;  // Wh
    uint16_t year;
    uint8_t month, day, hour;
    uint8_t dateFlag;
};

// Writes the period's row of the device: insert_energy_db at once, update_energy_db through the
// write cache.
void insert_energy_db(device_infor_class device_infor, energy_t energy, uint8_t flag);
void update_energy_db(device_infor_class device_infor, energy_t energy, uint8_t flag);
// A new year: the device's table and rows for it.
void device_init_energy_db_init(device_infor_class device_infor);

// Seam over the rows written: until the storage lands, every write call above is handed to the
// recorder set here (op 'i' insert, 'u' update, 'y' new year; flag the period), so what the
// poll route stores can be seen. A null recorder drops them.
struct energy_store_call_t {
    char op;
    device_infor_class device;
    energy_t energy;
    uint8_t flag;
};
void energy_store_recorder_set(void (*recorder)(const energy_store_call_t& call));
