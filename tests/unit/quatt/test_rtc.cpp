// Real-time clock of the four-channel board against the clock stand-in under a temporary root,
// with the system clock set through a recording "date" stub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "board/rtc.h"
#include "board_support.h"
#include "testutil/temp_root.h"

namespace {

// Runs the clock functions against a text file that stands for the chip, under a temporary root,
// and against a stub of the date command that records how it was called. The file holds UTC while
// callers work in local time, so the zone is pinned to UTC+08:00 and put back afterwards. A test
// writes the file, calls a function, then compares the file, the returned text or the recorded
// command lines.
class Rtc : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/dev");
        stubs.add("date");
        const char* tz = std::getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so the flag is kept
        // apart from the text. The value is copied because setenv may invalidate the pointer from
        // getenv.
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        setenv("TZ", "CST-8", 1);  // UTC+08:00, no daylight saving
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string first_line() {
        std::string all = root.read("/dev/rtc1");
        return all.substr(0, all.find('\n'));
    }
    TempRoot root;
    // Built from root, so it has to stay declared after it: members are constructed in declaration
    // order.
    CommandStubs stubs{root.path("/stubs")};
    bool had_tz_ = false;
    std::string old_tz_;
};

// Applies the struct's offsets (years from 1900, months from 0) without range checks, so month 13
// becomes tm_mon 12, which the failure test relies on.
struct rtc_time local_time(int y, int mo, int d, int h, int mi, int s) {
    struct rtc_time r{};
    r.tm_year = y - 1900;
    r.tm_mon = mo - 1;
    r.tm_mday = d;
    r.tm_hour = h;
    r.tm_min = mi;
    r.tm_sec = s;
    return r;
}

}  // namespace

TEST_F(Rtc, SetWritesUtcAndKeepsTheChipsOtherValues) {
    root.write("/dev/rtc1", "2020-01-01 00:00:00\nbattery=302\nid=0102030405060708\n");
    set_rtc_time(local_time(2025, 1, 1, 8, 0, 0));
    EXPECT_EQ(root.read("/dev/rtc1"), "2025-01-01 00:00:00\nbattery=302\nid=0102030405060708\n");
    // Eight hours before 03:30:05 on 1 March is 19:30:05 on 28 February, as 2025 is no leap year.
    set_rtc_time(local_time(2025, 3, 1, 3, 30, 5));  // across midnight and a month
    EXPECT_EQ(first_line(), "2025-02-28 19:30:05");
    EXPECT_TRUE(stubs.lines().empty());
}

TEST_F(Rtc, SyncSetsTheSystemTimeOnlyFromAValidReading) {
    struct Case {
        const char* clock;
        bool sets;
    } cases[] = {
        {"2025-06-01 12:00:00", true},  {"2023-12-31 23:59:59", false}, {"2061-01-01 00:00:00", false},
        {"2024-01-01 00:00:00", true},  {"2025-02-30 10:00:00", false}, {"not a time", false},
    };
    for (const auto& c : cases) {
        root.write("/dev/rtc1", std::string(c.clock) + "\n");
        // Recorded lines add up over the cases, so each case is judged by the growth.
        const size_t before = stubs.lines().size();
        Sync_rtc_time_system();
        EXPECT_EQ(stubs.lines().size(), before + (c.sets ? 1 : 0)) << c.clock;
        // Charging is switched on every time the chip answers.
        if (std::string(c.clock) != "not a time") {
            EXPECT_NE(root.read("/dev/rtc1").find("charge=1,2"), std::string::npos) << c.clock;
        }
    }
    EXPECT_EQ(stubs.lines().front(), "date -u -s @1748779200");  // 2025-06-01 12:00:00 UTC
}

TEST_F(Rtc, IdentityBatteryAndDateTexts) {
    root.write("/dev/rtc1", "2025-06-01 12:00:00\nbattery=302\nid=0A1B2C3D4E5F6071\n");
    char text[64];
    ASSERT_EQ(handl_rtc_data(text, R_RTC_ID), 0);
    EXPECT_STREQ(text, "0A-1B-2C-3D-4E-5F-60-71");
    ASSERT_EQ(handl_rtc_data(text, R_RTC_BAT_VOL), 0);
    EXPECT_STREQ(text, "3.02v");
    // A valid reading sets the system time and comes back in local time.
    ASSERT_EQ(handl_rtc_data(text, R_RTC_DATE), 0);
    EXPECT_STREQ(text, "2025-06-01 20:00:00");
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"date -u -s @1748779200"}));
    // A year out of range comes back unconverted, without the eight hours added, and issues no
    // date command.
    root.write("/dev/rtc1", "2061-01-01 00:00:00\n");
    ASSERT_EQ(handl_rtc_data(text, R_RTC_DATE), 0);
    EXPECT_STREQ(text, "2061-01-01 00:00:00");
    EXPECT_EQ(stubs.lines().size(), 1u);
}

TEST_F(Rtc, MissingChipOrRequestFails) {
    // The preset text shows that failing requests leave the caller's buffer alone.
    char text[64] = "untouched";
    EXPECT_EQ(handl_rtc_data(text, R_RTC_DATE), -1);
    root.write("/dev/rtc1", "2025-06-01 12:00:00\nid=0A1B\n");  // no battery line, a short identity
    EXPECT_EQ(handl_rtc_data(text, R_RTC_BAT_VOL), -1);
    EXPECT_EQ(handl_rtc_data(text, R_RTC_ID), -1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(set_system_time_from_rtc_utc(nullptr), -1);
    struct rtc_time bad = local_time(2025, 13, 1, 0, 0, 0);
    EXPECT_EQ(set_system_time_from_rtc_utc(&bad), -1);
    stubs.add("date", 1);
    struct rtc_time ok = local_time(2025, 1, 1, 0, 0, 0);
    EXPECT_EQ(set_system_time_from_rtc_utc(&ok), -1);
}
