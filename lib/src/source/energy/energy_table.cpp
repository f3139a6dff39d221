/*
 * Builds the table name of a device and year and the key columns of one period's row; input
 * outside the ranges is refused, with an empty name or with false and keys left untouched.
 */
#include "energy/energy_table.h"

#include <cstdio>

std::string energy_table_name(int year, uint16_t devType, uint16_t channel, uint16_t addr) {
    if (year < 0 || year > 9999 || channel > 0xFF || addr > 0xFF) return {};
    char b[32];
    snprintf(b, sizeof b, "%04d%04X%02X%02X", year, devType, channel, addr);
    return b;
}

bool energy_row_keys(uint8_t period, int year, int month, int day, int hour, int keys[4]) {
    if (period < HOUR_DB_WRITE || period > YEAR_DB_WRITE) return false;
    keys[0] = year;
    keys[1] = period <= MON_DB_WRITE ? month : 0;
    keys[2] = period <= DAY_DB_WRITE ? day : 0;
    keys[3] = period == HOUR_DB_WRITE ? hour : period == DAY_DB_WRITE ? 24 : 0;
    return true;
}
