// Layout of the energy tables both programs keep: one table per device and year, one row per
// period value, identified by its year, month, day and hour columns.
#pragma once
#include <cstdint>
#include <string>

// Periods of the energy rows.
enum energy_db_m : uint8_t { HOUR_DB_WRITE = 1, DAY_DB_WRITE = 2, MON_DB_WRITE = 3, YEAR_DB_WRITE = 4 };

// The table of a device and year: the decimal year, the type as four upper-case hex digits, the
// channel and the address as two each (202401020005); empty when a part does not fit its digits.
std::string energy_table_name(int year, uint16_t devType, uint16_t channel, uint16_t addr);

// The key columns (year, month, day, hour) of a period's row: hour (y, m, d, h), day (y, m, d, 24),
// month (y, m, 0, 0), year (y, 0, 0, 0). False for a period outside 1 to 4.
bool energy_row_keys(uint8_t period, int year, int month, int day, int hour, int keys[4]);
