// Energy storage of the single-bus program against a real SQLite file under a private root: the
// rows each period write leaves, the read-back with its repairs, the reads of the energy
// commands, the size check's clean-up and the choice of the file's place.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sda.h"
#include "dali/frame_ring.h"
#include "energy/energy.h"
#include "platform/db.h"
#include "testutil/temp_root.h"

namespace {

// The defaults give the table name the tests use: year 2024, type 0102 and address 0005, both as
// four hex digits, make 202401020005.
device_infor_class lamp(uint16_t type = 0x0102, uint16_t addr = 5) {
    device_infor_class d{};
    d.mDevType = type;
    d.mDevAddr = addr;
    return d;
}

// Month is 1 to 12 and the year is written in full. The period goes into dateFlag, which
// get_energy_device reads to pick the row; update_energy_db gets its period as a separate
// argument, so the write tests leave it 0.
energy_t at(int y, int m, int d, int h, double v = 0, uint8_t period = 0) {
    energy_t e{};
    e.value = v;
    e.year = static_cast<uint16_t>(y);
    e.month = static_cast<uint8_t>(m);
    e.day = static_cast<uint8_t>(d);
    e.hour = static_cast<uint8_t>(h);
    e.dateFlag = period;
    return e;
}

// Takes calendar numbers and undoes the offsets of struct tm: 2024 becomes 124 and May becomes 4.
time_t local(int y, int m, int d, int h, int min = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = min;
    // A negative tm_isdst lets mktime work out daylight saving itself, so the hour given is the
    // local hour whatever the time zone of the machine.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Rows of a table as "y,m,d,h=value" in stored order, read through a second connection.
class EnergyDb : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        board_common_infor = board_common_t{};
        // With no card reported the database goes to /mnt/energySql.db, the path that rows()
        // opens. This must be set before energy_init chooses the place.
        board_common_infor.sda_status = SDA_NONE;
        root.mkdir("/mnt");
        root.mkdir("/proc");
        energy_disk_reader_set(nullptr);
        energy_init();
        ASSERT_NE(energySql, nullptr);
    }
    void TearDown() override {
        // The database is closed while its directory still exists: root is a member and is
        // destroyed only after TearDown.
        db_close_all();
        energy_disk_reader_set(nullptr);
    }
    // A table that is missing makes the prepare fail and gives an empty list, the same result as a
    // table without rows. There is no ORDER BY, so an updated row keeps its place and a new one
    // comes last. The value is read as text; the column has REAL affinity, so a stored 3 reads as
    // "3.0".
    std::vector<std::string> rows(const std::string& table) const {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open(root.path("/mnt/energySql.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, ("select year,month,day,hour,value from \"" + table + "\";").c_str(), -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(std::to_string(sqlite3_column_int(st, 0)) + "," + std::to_string(sqlite3_column_int(st, 1)) +
                              "," + std::to_string(sqlite3_column_int(st, 2)) + "," +
                              std::to_string(sqlite3_column_int(st, 3)) + "=" +
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 4)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    // Runs on the program's own connection. A failed ASSERT here leaves only this helper, and the
    // calling test goes on.
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(energySql, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    // Values is a list of bracketed rows in SQL form, and their order becomes the stored order.
    // The name is quoted because it starts with a digit.
    void seed(const std::string& table, const std::string& values) {
        exec("create table \"" + table + "\"(year INT,month INT,day INT,hour INT,value double);");
        if (!values.empty()) exec("insert into \"" + table + "\" values " + values + ";");
    }
    TempRoot root;
};

using Rows = std::vector<std::string>;

TEST_F(EnergyDb, PeriodWritesKeepOneRowPerPeriodInTheDevicesYearTable) {
    // Before the year's first hour write there is no table: a day write is not stored.
    update_energy_db(lamp(), at(2024, 5, 7, 8, 3.0), DAY_DB_WRITE);
    EXPECT_EQ(rows("202401020005"), Rows{});

    update_energy_db(lamp(), at(2024, 5, 7, 8, 1.2345), HOUR_DB_WRITE);
    update_energy_db(lamp(), at(2024, 5, 7, 8, 3.0), DAY_DB_WRITE);
    update_energy_db(lamp(), at(2024, 5, 7, 8, 40.0), MON_DB_WRITE);
    update_energy_db(lamp(), at(2024, 5, 7, 8, 0.0), YEAR_DB_WRITE);  // zero values are written too
    // The four periods share one table and differ by their keys: an hour row has its hour, the day
    // row has hour 24, the month row has day 0 and hour 0, and the year row has month 0 as well.
    // The 1.2345 is stored with two decimals.
    EXPECT_EQ(rows("202401020005"), (Rows{"2024,5,7,8=1.23", "2024,5,7,24=3.0", "2024,5,0,0=40.0", "2024,0,0,0=0.0"}));

    // A second write of a period updates its row; a new hour is a new row; type 0x010A and
    // address 12 are hex digits of the name.
    update_energy_db(lamp(), at(2024, 5, 7, 8, 2.5), HOUR_DB_WRITE);
    update_energy_db(lamp(), at(2024, 5, 7, 9, 0.5), HOUR_DB_WRITE);
    // 5 is no known period, so the call must neither add a row nor change one.
    update_energy_db(lamp(), at(2024, 5, 7, 9, 1.0), 5);
    EXPECT_EQ(rows("202401020005"), (Rows{"2024,5,7,8=2.5", "2024,5,7,24=3.0", "2024,5,0,0=40.0", "2024,0,0,0=0.0",
                                          "2024,5,7,9=0.5"}));
    update_energy_db(lamp(0x010A, 12), at(2025, 1, 1, 0, 1.0), HOUR_DB_WRITE);
    EXPECT_EQ(rows("2025010A000C"), Rows{"2025,1,1,0=1.0"});
}

struct ReadBackCase {
    const char* name;
    const char* stored;  // rows of 202401020005, or "" for no table
    // Expected results, in the order energyWrite, dayEnergy, monthEnergy, yearEnergy.
    double hour, day, month, year;
    // The whole table after the read, since the read itself writes repairs and missing rows.
    Rows after;
};

// Lets GoogleTest show the case name in its output in place of the raw bytes of the struct.
void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class EnergyReadBack : public EnergyDb, public ::testing::WithParamInterface<ReadBackCase> {};

// Read back at 7 May 2024 08:30.
TEST_P(EnergyReadBack, RepairsAndCreatesRowsForTodaysPeriods) {
    const ReadBackCase& c = GetParam();
    // An empty string seeds nothing, so the read has to create the table as well as its rows.
    if (*c.stored) seed("202401020005", c.stored);
    const device_iot_data_class r = find_device_energy_at(lamp(), local(2024, 5, 7, 8, 30));
    EXPECT_DOUBLE_EQ(r.energyWrite, c.hour);
    EXPECT_DOUBLE_EQ(r.dayEnergy, c.day);
    EXPECT_DOUBLE_EQ(r.monthEnergy, c.month);
    EXPECT_DOUBLE_EQ(r.yearEnergy, c.year);
    EXPECT_EQ(r.energyOld, 0);
    EXPECT_EQ(rows("202401020005"), c.after);
}

// Repairs run from the smaller period to the larger. In the last case day 7 lifts month 5 to 7,
// and that lifts year 6 to 7. Repaired rows keep their place, while created ones follow in the
// order hour, day, month, year. The lambda turns the name into the test's suffix, so names must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnergyReadBack,
    ::testing::Values(
        ReadBackCase{"NothingStored", "", 0, 0, 0, 0,
                     {"2024,5,7,8=0.0", "2024,5,7,24=0.0", "2024,5,0,0=0.0", "2024,0,0,0=0.0"}},
        // A new day: hour and day rows are created with 0, the month is not raised to that 0,
        // the year is raised to the month.
        ReadBackCase{"NewDay", "(2024,5,0,0,10.0),(2024,0,0,0,4.0)", 0, 0, 10, 10,
                     {"2024,5,0,0=10.0", "2024,0,0,0=10.0", "2024,5,7,8=0.0", "2024,5,7,24=0.0"}},
        ReadBackCase{"NegativeDayBecomesZero", "(2024,5,7,8,1.5),(2024,5,7,24,-3.5),(2024,5,0,0,2.0),(2024,0,0,0,9.0)",
                     1.5, 0, 2, 9, {"2024,5,7,8=1.5", "2024,5,7,24=0.0", "2024,5,0,0=2.0", "2024,0,0,0=9.0"}},
        ReadBackCase{"MonthAndYearRaisedToTheDay",
                     "(2024,5,7,8,1.0),(2024,5,7,24,7.0),(2024,5,0,0,5.0),(2024,0,0,0,6.0)", 1, 7, 7, 7,
                     {"2024,5,7,8=1.0", "2024,5,7,24=7.0", "2024,5,0,0=7.0", "2024,0,0,0=7.0"}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(EnergyDb, CommandReadsCreateNothing) {
    double v = -1;
    energy_t e = at(2024, 5, 7, 8, 0, HOUR_DB_WRITE);
    EXPECT_EQ(get_energy_device(lamp(), e, &v), 0.0) << "no table";
    EXPECT_TRUE(energy_day_hours(lamp(), 2024, 5, 7).empty());
    // Unlike find_device_energy_at, these reads must not create the table when it is missing.
    EXPECT_EQ(rows("202401020005"), Rows{});

    // Hour 9 is stored before hour 8 to show that results are not sorted, and hour 8 appears twice
    // to show that the first row wins. The row of 8 May must not leak into the answer for 7 May.
    seed("202401020005", "(2024,5,7,9,12.5),(2024,5,7,8,1.25),(2024,5,7,8,9.0),(2024,5,7,24,30.0),(2024,5,8,8,4.0),"
                         "(2024,5,0,0,77.0)");
    EXPECT_EQ(get_energy_device(lamp(), e, &v), 1.0);
    EXPECT_DOUBLE_EQ(v, 1.25);
    // Day 7 and hour 8 are still set in e; a month read has to ignore them and find the row with
    // day 0 and hour 0.
    e.dateFlag = MON_DB_WRITE;
    EXPECT_EQ(get_energy_device(lamp(), e, &v), 1.0);
    EXPECT_DOUBLE_EQ(v, 77.0);
    e.dateFlag = YEAR_DB_WRITE;
    EXPECT_EQ(get_energy_device(lamp(), e, &v), 0.0) << "no year row";
    e.dateFlag = 0;
    EXPECT_EQ(get_energy_device(lamp(), e, &v), 0.0) << "no such period";
    // The day's hours in stored order, a repeated hour skipped, the day row left out, values as
    // stored.
    const auto hours = energy_day_hours(lamp(), 2024, 5, 7);
    // ASSERT, because the next lines index the list.
    ASSERT_EQ(hours.size(), 2u);
    EXPECT_EQ(hours[0], (std::pair<int, std::string>{9, "12.5"}));
    EXPECT_EQ(hours[1], (std::pair<int, std::string>{8, "1.25"}));
    EXPECT_EQ(rows("202401020005").size(), 6u);
}

struct Disk {
    static unsigned long long total, free;
    static int read(const char*, energy_disk_t* out) {
        if (total == 0) return -1;
        out->total = total;
        out->free = free;
        return 0;
    }
};
unsigned long long Disk::total = 0, Disk::free = 0;

struct CleanupCase {
    const char* name;
    unsigned long long total, free;
    size_t padding;  // bytes added to the file before the check
    bool cleans;
};

void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class EnergyCleanup : public EnergyDb, public ::testing::WithParamInterface<CleanupCase> {};

// The check on 15 March 2025.
TEST_P(EnergyCleanup, KeepsTheCurrentMonthAndTheYearTotalWhenTheFileOrDiskCallsForIt) {
    const CleanupCase& c = GetParam();
    const Rows all{"2025,3,15,8=1.0", "2025,3,15,24=2.0", "2025,3,0,0=3.0", "2025,2,0,0=4.0", "2025,2,10,24=5.0",
                   "2025,0,0,0=6.0"};
    // Holds rows of the current month beside a total and a day of February, so a clean-up must
    // tell them apart within one table.
    seed("202501020005", "(2025,3,15,8,1.0),(2025,3,15,24,2.0),(2025,3,0,0,3.0),(2025,2,0,0,4.0),(2025,2,10,24,5.0),"
                         "(2025,0,0,0,6.0)");
    // A past year loses everything in a clean-up, its year total included.
    seed("202401020005", "(2024,3,0,0,9.0),(2024,0,0,0,9.0)");
    seed("pad_table", "(2020,1,1,1,1.0)");
    // The blob makes the file really grow, as SQLite writes its zeros out to pages.
    if (c.padding) exec("create table blobs(b); insert into blobs values(zeroblob(" + std::to_string(c.padding) + "));");
    Disk::total = c.total;
    Disk::free = c.free;
    energy_disk_reader_set(&Disk::read);
    monitor_energy_db_at(local(2025, 3, 15, 12));
    if (c.cleans) {
        // The current year's total stays with the month: it is the only record of the months
        // before this one.
        EXPECT_EQ(rows("202501020005"), (Rows{"2025,3,15,8=1.0", "2025,3,15,24=2.0", "2025,3,0,0=3.0", "2025,0,0,0=6.0"}));
        // Empty here means dropped or emptied; rows() cannot tell which.
        EXPECT_EQ(rows("202401020005"), Rows{});
    } else {
        EXPECT_EQ(rows("202501020005"), all);
        EXPECT_EQ(rows("202401020005").size(), 2u);
    }
    EXPECT_EQ(rows("pad_table"), Rows{"2020,1,1,1=1.0"}) << "a table of another name is left alone";
}

constexpr unsigned long long GiB = 1ull << 30, MiB = 1ull << 20;
// Each cleaning case trips one condition alone. 50 of 1000 MiB free is 95 % used with far more
// than 3 MiB left; 3 of 50 MiB free is only 94 % used but reaches the free-space limit, which is
// inclusive, as one byte more cleans nothing. Unreadable figures do not count as a full disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnergyCleanup,
    ::testing::Values(CleanupCase{"SmallFileHealthyDisk", GiB, GiB / 2, 0, false},
                      CleanupCase{"FileAboveItsLimit", GiB, GiB / 2, 3 * MiB + 4096, true},
                      CleanupCase{"DiskUsedNinetyFivePercent", 1000 * MiB, 50 * MiB, 0, true},
                      CleanupCase{"FreeSpaceAtThreeMiB", 50 * MiB, 3 * MiB, 0, true},
                      CleanupCase{"FreeSpaceAboveThreeMiB", 50 * MiB, 3 * MiB + 1, 0, false},
                      CleanupCase{"DiskFiguresUnreadable", 0, 0, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

// The card is used only if its status is SDA_SUCCESS and the mount table lists /mnt/sda, with or
// without a trailing slash. Either one missing gives /mnt.
TEST(EnergyPlace, CardWhenHealthyAndMountedElseMnt) {
    logFrameInit();
    TempRoot root;
    root.mkdir("/mnt/sda");
    root.mkdir("/proc");
    char path[256];
    EXPECT_EQ(get_energy_db_path(nullptr, 10), -1);
    EXPECT_EQ(get_energy_db_path(path, 0), -1);
    struct Case {
        int sda;
        const char* mounts;
        const char* want;
    } cases[] = {
        {SDA_SUCCESS, "/dev/sda1 /mnt/sda ext4 rw 0 0\n", "/mnt/sda/energySql.db"},
        {SDA_SUCCESS, "/dev/sda1 /mnt/sda/ ext4 rw 0 0\n", "/mnt/sda/energySql.db"},
        {SDA_INIT_ERRRO, "/dev/sda1 /mnt/sda ext4 rw 0 0\n", "/mnt/energySql.db"},
        {SDA_SUCCESS, "/dev/mmcblk0p1 /boot vfat rw 0 0\n", "/mnt/energySql.db"},
    };
    for (const Case& c : cases) {
        board_common_infor.sda_status = c.sda;
        root.write("/proc/mounts", c.mounts);
        EXPECT_EQ(get_energy_db_path(path, sizeof path), 0);
        EXPECT_STREQ(path, c.want) << c.sda << " " << c.mounts;
    }

    // At start the old internal file moves to the card, unless the card has one of its own.
    board_common_infor.sda_status = SDA_SUCCESS;
    // The loop's last case left a mount table without the card, so it is written again.
    root.write("/proc/mounts", "/dev/sda1 /mnt/sda ext4 rw 0 0\n");
    // SQLite accepts an empty file as an empty database.
    root.write("/mnt/energySql.db", "");
    energy_init();
    EXPECT_STREQ(energyDbPath, "/mnt/sda/energySql.db");
    EXPECT_FALSE(root.exists("/mnt/energySql.db"));
    // Puts a row into the card's file, so that a later overwrite by the internal file would show.
    update_energy_db(lamp(), at(2024, 5, 7, 8, 1.0), HOUR_DB_WRITE);
    // Closed first so that the next energy_init starts as after a restart, now with a file in both
    // places.
    db_close_all();
    root.write("/mnt/energySql.db", "");
    energy_init();
    EXPECT_TRUE(root.exists("/mnt/energySql.db"));
    double v = 0;
    EXPECT_EQ(get_energy_device(lamp(), at(2024, 5, 7, 8, 0, HOUR_DB_WRITE), &v), 1.0) << "the card's rows stay";
    EXPECT_DOUBLE_EQ(v, 1.0);
    db_close_all();
    // The board state is global; reset it so that later tests do not see a healthy card.
    board_common_infor = board_common_t{};
}

}  // namespace
