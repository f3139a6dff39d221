// Energy storage of the single-bus program: each device's hour, day, month and year energy in
// "energySql.db" (on the SD card when it is healthy and mounted, else under /mnt), one table per
// device and year; the read-back into the registry, the reads of the energy commands and the
// database size check.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "device/device_types.h"
#include "energy/energy_table.h"

// One period value of a device; dateFlag is the period (energy_db_m).
struct energy_t {
    double value;
    uint16_t year;
    uint8_t month, day, hour;
    uint8_t dateFlag;
};

// The shared database handle (null until energy_init opened it) and the file it is on.
extern sqlite3* energySql;
extern char energyDbPath[256];

// Chooses the place, moves an old /mnt file there and opens the database.
void energy_init();
int sqlite_energy_init();
// The database path: the card's mount point + "/energySql.db" when the card is healthy and
// mounted, else "/mnt/energySql.db"; -1 for a null buffer or zero length, else 0.
int get_energy_db_path(char* path, size_t pathLen);

// Stores the value of energy as the row of period flag (1 to 4) for the date in energy. Only an
// hour write creates the year's table.
void update_energy_db(device_infor_class device, energy_t energy, uint8_t flag);
// Reads, repairs or creates the row of one period (inEnergy.dateFlag) and returns its value.
double find_energy_local(device_infor_class device, energy_t inEnergy);
// The device's values for the local date of now: energyWrite (hour), dayEnergy, monthEnergy,
// yearEnergy; every other field 0. The day is repaired first, then the month kept at least at the
// day and the year at least at the month. Not for two devices at once.
device_iot_data_class find_device_energy(device_infor_class device);
device_iot_data_class find_device_energy_at(device_infor_class device, time_t now);
device_iot_data_class device_energy_init(device_infor_class device);
// The stored value of the period energy.dateFlag for the date in energy: 1.0 with *energyValue
// set when the row exists, else 0.0. Creates nothing.
double get_energy_device(device_infor_class device, energy_t energy, double* energyValue);
// The stored hour rows (0 to 23) of one day in stored order, a row repeating the hour before it
// skipped; each value as the database renders it as text.
std::vector<std::pair<int, std::string>> energy_day_hours(device_infor_class device, int year, int month, int day);

// Size check (every 48 s): empties the database down to the current month when the file passes
// its limit (3 MiB under /mnt, 500 MiB on the card) or its file system runs short.
void monitor_energy_db();
void monitor_energy_db_at(time_t now);

// File-system figures of a directory (a board path): 0 with total and free bytes, -1 when they
// cannot be read. Tests may replace the reader; null restores statvfs.
struct energy_disk_t {
    unsigned long long total, free;
};
void energy_disk_reader_set(int (*reader)(const char* dir, energy_disk_t* out));
