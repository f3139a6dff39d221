// Energy storage: period bounds, the write cache, stored-value checks, table repair, the switches
// and the totals a restart reads back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "energy/energy.h"
#include "platform/db.h"
#include "testutil/temp_root.h"

namespace {

// The defaults give the name tail 01010211: type 0x0101, channel 2 and address 17, which is 11 in
// hex. With the year of at() this is table "202601010211", the name the SQL in later tests spells
// out, so changing a default here breaks those statements.
device_infor_class dev(uint16_t ch = 2, uint16_t addr = 17) {
    device_infor_class d{};
    d.mDevType = 0x0101;
    d.channel = ch;
    d.mDevAddr = addr;
    return d;
}

// The date is fixed at 27 December 2026. For reads the value is ignored and dateFlag picks the
// row, so at(0, period) serves as a lookup key.
energy_t at(double v, uint8_t period, int hour = 5) {
    energy_t e{};
    e.value = v;
    e.year = 2026;
    e.month = 12;
    e.day = 27;
    e.hour = static_cast<uint8_t>(hour);
    e.dateFlag = period;
    return e;
}

// Returns -1 for both an absent row and a failed statement; pass r to tell them apart (0 and -1).
// No stored value can be mistaken for it, because negative values are refused. The -7 would
// surface if a call reported success without setting the value.
double read(device_infor_class d, energy_t e, int* r = nullptr) {
    double v = -7;
    int rc = get_energy_device(d, e, &v);
    if (r) *r = rc;
    return rc == 1 ? v : -1;
}

// The database is /DALI/energySql.db under the temporary root. SQLite creates a missing file but
// not a missing directory, so the directory is made before the init, and any handle left open
// earlier is closed before that.
struct EnergyDb : ::testing::Test {
    TempRoot root;
    void SetUp() override {
        db_close_all();
        root.mkdir("/DALI");
        energy_public_db_init();
        ASSERT_NE(energy_db(), nullptr);
    }
    // Closes the handles while the directory still exists: the root member is destroyed only after
    // TearDown has run.
    void TearDown() override { db_close_all(); }
    // A failed ASSERT here returns from exec alone; the calling test carries on with its next
    // line.
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(energy_db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
};

TEST(EnergyName, TableName) {
    // Year in decimal, then type, channel and address in hex: 2024, 0101, 02, 11.
    EXPECT_EQ(energy_table_name(2024, 0x0101, 2, 17), "202401010211");
    // A year of five digits does not fit the name, and the answer is an empty string.
    EXPECT_EQ(energy_table_name(10000, 0x0101, 2, 17), "");
}

// The limits are inclusive and build on 10000 for an hour: times 24 is 240000 for a day, times 31
// is 7440000 for a month, and 366 days give 87840000 for a year. NaN needs its own row because it
// compares false with every bound.
TEST_F(EnergyDb, PeriodBoundsOnInsert) {
    struct Row {
        uint8_t period;
        double v;
        bool stored;
    } rows[] = {
        {HOUR_DB_WRITE, 10000, true},    {HOUR_DB_WRITE, 10000.5, false},  {DAY_DB_WRITE, 240000, true},
        {DAY_DB_WRITE, 240000.5, false}, {MON_DB_WRITE, 7440000, true},    {MON_DB_WRITE, 7440001, false},
        {YEAR_DB_WRITE, 87840000, true}, {YEAR_DB_WRITE, 87840001, false}, {HOUR_DB_WRITE, -0.1, false},
        {HOUR_DB_WRITE, std::numeric_limits<double>::quiet_NaN(), false},
        {HOUR_DB_WRITE, std::numeric_limits<double>::infinity(), false},
    };
    int h = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.v);
        energy_t e = at(r.v, r.period, h);
        // The year is part of the table name, so a refused value cannot be hidden by a table or
        // row that an earlier case left behind.
        e.year = static_cast<uint16_t>(2000 + h++);  // a fresh row (and table) each time
        insert_energy_db(dev(), e, r.period);
        int rc = 0;
        double got = read(dev(), e, &rc);
        EXPECT_EQ(rc == 1, r.stored);  // no table yet reads as a failed statement
        if (r.stored) {
            EXPECT_DOUBLE_EQ(got, r.v);
        }
    }
    // Channel 5 is refused whatever the value.
    insert_energy_db(dev(5), at(3, HOUR_DB_WRITE), HOUR_DB_WRITE);
    int rc = 0;
    read(dev(5), at(3, HOUR_DB_WRITE), &rc);
    // The refused insert did not create the table either, hence a failed statement and not merely
    // an absent row.
    EXPECT_EQ(rc, -1);
}

TEST_F(EnergyDb, FullPrecisionAndRowKeys) {
    // Five decimals show that the value is not rounded on its way into or out of the table.
    insert_energy_db(dev(), at(1.23456, HOUR_DB_WRITE), HOUR_DB_WRITE);
    insert_energy_db(dev(), at(12.5, DAY_DB_WRITE), DAY_DB_WRITE);
    insert_energy_db(dev(), at(125.25, MON_DB_WRITE), MON_DB_WRITE);
    insert_energy_db(dev(), at(1250.125, YEAR_DB_WRITE), YEAR_DB_WRITE);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, HOUR_DB_WRITE)), 1.23456);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, DAY_DB_WRITE)), 12.5);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, MON_DB_WRITE)), 125.25);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, YEAR_DB_WRITE)), 1250.125);
    // Rowid order is the order of the four inserts above: hour, day, month, year.
    sql_stmt st(energy_db(), "select year, month, day, hour from \"202601010211\" order by rowid;");
    std::string keys;
    while (sqlite3_step(st.s) == SQLITE_ROW)
        for (int i = 0; i < 4; ++i) keys += std::to_string(sqlite3_column_int(st.s, i)) + (i == 3 ? ";" : ",");
    // The fields a period does not use are normalised: a day row has hour 24, a month row day 0
    // and hour 0, a year row zeros throughout after the year. Hour 24 keeps the day row apart from
    // the hours 0 to 23.
    EXPECT_EQ(keys, "2026,12,27,5;2026,12,27,24;2026,12,0,0;2026,0,0,0;");
    // Writing a row again replaces it: one row per key.
    insert_energy_db(dev(), at(2, HOUR_DB_WRITE), HOUR_DB_WRITE);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, HOUR_DB_WRITE)), 2);
}

// A local time of 2026-12-27 at h:m:s.
time_t local(int h, int m, int sec) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 27;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = sec;
    // Lets mktime work out whether daylight saving applies, so the wall-clock minutes hold in any
    // time zone.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The poll brings a rising total every 20 s; each row is written once per 15-minute slot and
// once more in minutes 57-59 of the hour, with the first total of the slot.
TEST_F(EnergyDb, UpdateWritesEachRowOncePerSlot) {
    // Worked through for 10:50 to 11:05: one write at 10:50 for the slot from 45, one at 10:57,
    // one at 11:00 for the new slot, so 3. A whole hour has four slots and the extra write at 57,
    // so 5.
    struct Case {
        const char* what;
        int h, m;     // first poll
        int minutes;  // polled for
        int writes;   // per row
    } cases[] = {
        {"one quarter hour", 10, 0, 15, 1},
        {"the last quarter, minutes 57-59 again", 10, 45, 15, 2},
        {"across the hour", 10, 50, 15, 3},
        {"a whole hour", 7, 0, 60, 5},
    };
    uint16_t addr = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new address for each case, so slots remembered for one device cannot suppress writes
        // in the next case.
        const device_infor_class d = dev(3, ++addr);
        int writes = 0;
        // Counts row changes in the energy tables as SQLite reports them; its own sqlite_ tables
        // are left out.
        sqlite3_update_hook(
            energy_db(),
            [](void* n, int, const char*, const char* table, sqlite3_int64) {
                *static_cast<int*>(n) += strncmp(table, "sqlite_", 7) != 0;
            },
            &writes);
        const time_t start = local(c.h, c.m, 0);
        double first = 0;
        // The end is exclusive: 15 minutes are 45 polls, the last at 880 s, so the following slot
        // is not touched. The total climbs from 1 to 12 meanwhile.
        for (int s = 0; s < c.minutes * 60; s += 20) {
            const double v = 1 + s / 20 * 0.25;
            if (s == 0) first = v;
            for (uint8_t p = HOUR_DB_WRITE; p <= YEAR_DB_WRITE; ++p) update_energy_db(d, at(v, p, c.h), p, start + s);
        }
        // The hook holds a pointer to the local counter and has to be gone before that leaves
        // scope.
        sqlite3_update_hook(energy_db(), nullptr, nullptr);
        EXPECT_EQ(writes, 4 * c.writes);
        if (c.writes == 1) {
            // The stored total is the 1 of the first poll, not the 12 of the last. The hour in the
            // key does not matter for a year row.
            EXPECT_DOUBLE_EQ(read(d, at(0, YEAR_DB_WRITE)), first);
        }
    }
    // A total of zero is never written; it takes no slot either.
    const device_infor_class d = dev(3, 60);
    update_energy_db(d, at(0, HOUR_DB_WRITE), HOUR_DB_WRITE, local(9, 0, 0));
    int rc = 0;
    read(d, at(0, HOUR_DB_WRITE), &rc);
    EXPECT_EQ(rc, -1);  // not even the table
    // Only 20 s after the zero and in the same slot; it is stored, which proves the zero did not
    // use the slot up.
    update_energy_db(d, at(1.5, HOUR_DB_WRITE), HOUR_DB_WRITE, local(9, 0, 20));
    EXPECT_DOUBLE_EQ(read(d, at(0, HOUR_DB_WRITE)), 1.5);
    // Out of bounds is dropped silently.
    update_energy_db(d, at(240000.5, DAY_DB_WRITE), DAY_DB_WRITE, local(9, 20, 0));
    read(d, at(0, DAY_DB_WRITE), &rc);
    // The hour row above created the table, so the missing day row now reads as 0, not as -1.
    EXPECT_EQ(rc, 0);
}

// Values are planted by SQL, past the checks made on insert. Trailing blanks are accepted;
// trailing letters, NULL, negatives, a number too large for a double and one above the hour limit
// give -1. The output is then 0, not the -7 it held before.
TEST_F(EnergyDb, StoredValueChecks) {
    insert_energy_db(dev(), at(1, HOUR_DB_WRITE), HOUR_DB_WRITE);
    struct Row {
        const char* sql_value;
        int rc;
        double v;
    } rows[] = {{"'12.5'", 1, 12.5}, {"'12.5 '", 1, 12.5}, {"'0'", 1, 0}, {"'12.5x'", -1, 0}, {"NULL", -1, 0},
                {"'-1'", -1, 0},     {"'1e400'", -1, 0},   {"'10001'", -1, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sql_value);
        exec(std::string("update \"202601010211\" set value=") + r.sql_value + " where hour=5;");
        double v = -7;
        EXPECT_EQ(get_energy_device(dev(), at(0, HOUR_DB_WRITE), &v), r.rc);
        EXPECT_DOUBLE_EQ(v, r.v);
    }
}

TEST_F(EnergyDb, DuplicateRowsRepairedKeepingTheLast) {
    // Made by hand without a unique key, so that the same hour can be in it twice.
    exec("create table \"202601010211\" (year INT, month INT, day INT, hour INT, value double);");
    exec("insert into \"202601010211\" values (2026,12,27,5,1),(2026,12,27,5,2),(2026,12,27,24,9);");
    // This insert triggers the repair. Of the two rows for hour 5 the later one, 2, survives, and
    // the day row's 9 gives way to 9.5, so three rows become two.
    insert_energy_db(dev(), at(9.5, DAY_DB_WRITE), DAY_DB_WRITE);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, HOUR_DB_WRITE)), 2);
    EXPECT_DOUBLE_EQ(read(dev(), at(0, DAY_DB_WRITE)), 9.5);
    sql_stmt st(energy_db(), "select count(*) from \"202601010211\";");
    ASSERT_EQ(sqlite3_step(st.s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st.s, 0), 2);
}

TEST_F(EnergyDb, DayHoursAndTotalsAfterReopen) {
    for (int h : {3, 4, 7}) insert_energy_db(dev(), at(h + 0.25, HOUR_DB_WRITE, h), HOUR_DB_WRITE);
    auto hours = energy_day_hours(dev(), 2026, 12, 27);
    // Only hours that have a row are returned, in ascending order, each paired with its value.
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(hours[1].first, 4);
    EXPECT_DOUBLE_EQ(hours[1].second, 4.25);
    // The current date's totals: missing rows appear as 0, written rows come back after a reopen.
    time_t now = time(nullptr);
    // device_energy_init takes no date and works on the current one, so the row must carry today's
    // date and not the fixed one of at().
    struct tm lt {};
    localtime_r(&now, &lt);
    energy_t e{};
    e.year = static_cast<uint16_t>(lt.tm_year + 1900);
    e.month = static_cast<uint8_t>(lt.tm_mon + 1);
    e.day = static_cast<uint8_t>(lt.tm_mday);
    e.hour = static_cast<uint8_t>(lt.tm_hour);
    e.value = 33.5;
    update_energy_db(dev(1, 9), e, DAY_DB_WRITE);
    db_close_all();
    energy_public_db_init();
    device_iot_data_class t = device_energy_init(dev(1, 9));
    EXPECT_DOUBLE_EQ(t.dayEnergy, 33.5);
    EXPECT_DOUBLE_EQ(t.energyWrite, 0);
    e.dateFlag = YEAR_DB_WRITE;
    int rc = 0;
    EXPECT_EQ(read(dev(1, 9), e, &rc), 0);
    // The year row was not written by this test, yet it is found, with value 0: device_energy_init
    // has filled it in. Without a row the result would be 0.
    EXPECT_EQ(rc, 1);
}

// Both switches read 1 in a new database. They are set to 0 before the reopen because a lost
// setting would fall back to 1 and pass unnoticed.
TEST_F(EnergyDb, SwitchesPersistAndReadOnlyRefuses) {
    EXPECT_EQ(get_gateway_poll(), 1);
    EXPECT_EQ(get_gateway_energy_gather(), 1);
    EXPECT_EQ(set_gateway_poll(0), 0);
    EXPECT_EQ(set_gateway_energy_gather(0), 0);
    db_close_all();
    energy_public_db_init();
    EXPECT_EQ(get_gateway_poll(), 0);
    EXPECT_EQ(get_gateway_energy_gather(), 0);
    EXPECT_EQ(set_gateway_poll(1), 0);
    EXPECT_EQ(set_gateway_energy_gather(1), 0);
    db_close_all();
    EXPECT_EQ(set_gateway_poll(0), -1);  // not open
    EXPECT_EQ(get_gateway_poll(), 1);
    if (geteuid() == 0) return;  // root writes a read-only file anyway
    // The mode is changed while the database is closed, so that the next open meets a read-only
    // file.
    chmod(root.path("/DALI/energySql.db").c_str(), 0444);
    energy_public_db_init();
    EXPECT_EQ(set_gateway_poll(0), -1);
    // The refused 0 left no trace: the switch still has the 1 stored before the close.
    EXPECT_EQ(get_gateway_poll(), 1);
}

}  // namespace
