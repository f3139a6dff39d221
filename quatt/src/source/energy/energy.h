// Energy storage of the four-channel program: per-device hour, day, month and year totals.
#pragma once
#include <sqlite3.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "energy/energy_table.h"

// The device's stored totals for the current date (energyWrite = hour value).
device_iot_data_class device_energy_init(device_infor_class device_infor);
void energy_public_db_init();

// 1 when the gateway poll switch is on.
int get_gateway_poll();
// 1 when the energy gathering switch is on.
int get_gateway_energy_gather();
// Switch and store the poll and energy-gather switches (row 1 of their table); 0, or -1 when the
// database is not open or the write failed (the switch in memory is then unchanged).
int set_gateway_poll(uint8_t enable);
int set_gateway_energy_gather(uint8_t enable);

// The period that just began (the periods themselves are energy_db_m).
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
// write cache, at most once per row in each 15-minute slot and once more in minutes 57-59 of the
// hour (now: the time the slot is taken from; time(nullptr) without it). Zero is not written.
void insert_energy_db(device_infor_class device_infor, energy_t energy, uint8_t flag);
void update_energy_db(device_infor_class device_infor, energy_t energy, uint8_t flag);
void update_energy_db(device_infor_class device_infor, energy_t energy, uint8_t flag, time_t now);
// A new year: the device's table and rows for it.
void device_init_energy_db_init(device_infor_class device_infor);

// Observer of the write calls above (op 'i' insert, 'u' update, 'y' new year; flag the period),
// handed each call before it is stored, so a test can see what the poll route stores. A null
// observer (the default) sees nothing.
struct energy_store_call_t {
    char op;
    device_infor_class device;
    energy_t energy;
    uint8_t flag;
};
void energy_store_recorder_set(void (*recorder)(const energy_store_call_t& call));


// The stored value of one period row (energy.dateFlag = period 1-4): 1 read and valid, 0 no such
// row, -1 any failure. *value is 0 unless a valid value was read.
int get_energy_device(device_infor_class device_infor, energy_t energy, double* value);
// Reads column "value" of the current row of st as a decimal text within the period's bound:
// 0 with *value set, else -1 with *value 0.
int energy_read_value(sqlite3_stmt* st, uint8_t period, double* value);
// The device's totals for the local date of now (missing rows are created with 0).
device_iot_data_class find_device_energy(device_infor_class device_infor);
// The stored hours (0-23) of one day of the device: (hour, value) pairs in hour order.
std::vector<std::pair<int, double>> energy_day_hours(device_infor_class device_infor, int year, int month, int day);
// The database handle (null before energy_public_db_init).
sqlite3* energy_db();
