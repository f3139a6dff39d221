// Network state without an interface: the time-zone file, the RTC (a text stand-in for the clock
// chip under the test root, the system clock set through a recorded "date" command), the
// start-up address wait and the factory-reset step machine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/network.h"
#include "board/sda.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

// Runs the board code against a temporary root in which the clock chip, time zone and network
// settings are plain files. Stub scripts placed first in PATH append each date or route call to a
// log, which the tests read back in place of a changed system. The fixture resets the global board
// data before each test and restores PATH and closes the database afterwards. The address and
// factory-reset tests work without it; the latter count calls to a step function that keeps its
// position between calls.
class NetState : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        board_common_infor = board_common_t{};
        board_common_infor.sda_status = SDA_NONE;
        old_path = getenv("PATH") ? getenv("PATH") : "";
        // The stub directory has to come first, or the real date command would be found and could
        // set the clock of the host.
        setenv("PATH", (root.path("/stubs") + ":" + old_path).c_str(), 1);
        setenv("ORVANTIK_CMD_LOG", root.path("/cmd.log").c_str(), 1);
        for (const char* c : {"date", "route"}) {
            // The shell expression adds a space and the arguments only when there are some, so a
            // bare call is logged as the name alone.
            root.write(std::string("/stubs/") + c, std::string("#!/bin/sh\necho \"") + c +
                                                       "${*:+ $*}\" >> \"$ORVANTIK_CMD_LOG\"\n");
            chmod(root.path(std::string("/stubs/") + c).c_str(), 0755);
        }
        root.mkdir("/etc");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        // sqlite3_close accepts a null handle, so tests that never opened the database can pass
        // through here too.
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    // One entry per logged command. A missing log gives an empty list, which is how a test sees
    // that nothing was run.
    std::vector<std::string> commands() {
        std::vector<std::string> v;
        std::ifstream in(root.path("/cmd.log"));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    TempRoot root;
    std::string old_path;
};

// The sign turns between file and display because a POSIX zone counts hours west of Greenwich as
// positive: UTC-08:00 in the file is shown as UTC+08:00. Text from the comma on, the
// daylight-saving rule, is not shown.
TEST_F(NetState, TimeZoneFileTable) {
    struct Case {
        const char* file;      // nullptr: no /tzConfig
        const char* os_text;   // what /etc/TZ receives
        const char* shown;     // board_common_infor.timeZone
    } cases[] = {
        {"UTC+05:30\n", "UTC+05:30\n", "UTC-05:30"},
        {"UTC-08:00\n", "UTC-08:00\n", "UTC+08:00"},
        {nullptr, "UTC-08:00\n", "UTC+08:00"},
        {"", "UTC-08:00\n", "UTC+08:00"},
        // Every form the time-zone command writes is a zone.
        {"UTC-8\n", "UTC-8\n", "UTC+8"},
        {"UTC+5:30\n", "UTC+5:30\n", "UTC-5:30"},
        {"UTC+5\n", "UTC+5\n", "UTC-5"},
        {"CET-1CEST,M3.5.0,M10.5.0/3\n", "CET-1CEST,M3.5.0,M10.5.0/3\n", "CET+1CEST"},
        {"UTC\n", "UTC\n", "UTC"},  // no sign to turn, nothing read past it
        {"CST6CDT\n", "CST6CDT\n", "CST6CDT"},  // a rule without a sign there keeps its letters
        // What cannot be a zone gives the default.
        {"UTC*05:30\n", "UTC-08:00\n", "UTC+08:00"},
        {"UTC+05:30;rm -rf /\n", "UTC-08:00\n", "UTC+08:00"},
        {"UTC+8\nUTC+9\n", "UTC-08:00\n", "UTC+08:00"},
        {"+8\n", "UTC-08:00\n", "UTC+08:00"},
        {"\n", "UTC-08:00\n", "UTC+08:00"},
    };
    for (const auto& c : cases) {
        // Removes the file of the previous case, so that a nullptr case really runs without one.
        std::remove(root.path("/tzConfig").c_str());
        if (c.file) root.write("/tzConfig", c.file);
        // Emptied so that a value left from the previous case cannot satisfy the check.
        board_common_infor.timeZone[0] = 0;
        EXPECT_EQ(get_system_timezone(), 1) << (c.file ? c.file : "(none)");
        EXPECT_EQ(root.read("/etc/TZ"), c.os_text) << (c.file ? c.file : "(none)");
        EXPECT_STREQ(board_common_infor.timeZone, c.shown) << (c.file ? c.file : "(none)");
        // The call neither creates a missing /tzConfig nor deletes one it rejects; the default
        // goes only to /etc/TZ and the display.
        EXPECT_EQ(root.exists("/tzConfig"), c.file != nullptr);
    }
}

TEST_F(NetState, TimeZoneWithoutWritableOsFileFails) {
    // std::remove deletes a directory only while it is empty, which holds because SetUp creates
    // /etc and puts nothing in it.
    std::remove(root.path("/etc").c_str());
    EXPECT_EQ(get_system_timezone(), 0);
}

// The accepted years are 2024 to 2060 inclusive. The cases sit on both edges: the last second of
// 2023 and the first of 2061 are refused.
TEST_F(NetState, RtcSetsSystemClockOnlyForPlausibleYears) {
    struct Case {
        const char* rtc;
        bool sets;
    } cases[] = {
        {"2024-06-01 12:00:00", true},  {"2060-12-31 23:59:59", true}, {"2023-12-31 23:59:59", false},
        {"2061-01-01 00:00:00", false}, {"garbage", false},
    };
    root.mkdir("/dev");
    for (const auto& c : cases) {
        // Clearing the log limits the count below to the commands of this case.
        std::remove(root.path("/cmd.log").c_str());
        root.write("/dev/rtc0", c.rtc);
        Sync_rtc_time_system();
        auto cmds = commands();
        if (c.sets) {
            ASSERT_EQ(cmds.size(), 1u) << c.rtc;
            EXPECT_EQ(cmds[0], std::string("date -s ") + c.rtc);
        } else {
            EXPECT_TRUE(cmds.empty()) << c.rtc;
        }
    }
    std::remove(root.path("/dev/rtc0").c_str());
    Sync_rtc_time_system();  // no clock at all: nothing happens
    EXPECT_TRUE(commands().empty());
}

TEST_F(NetState, SetRtcWritesTheClockAndReadsItBack) {
    root.write("/dev/rtc0", "2020-01-01 00:00:00");
    struct rtc_time t{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 are written as 2025 and 03.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    set_rtc_time(t);
    EXPECT_EQ(root.read("/dev/rtc0"), "2025-03-09 07:05:03\n");
}

TEST_F(NetState, StartupWithoutAddressCountsAndGoesOn) {
    // Sets the pause between address attempts to zero, so the failed attempts do not slow the
    // test.
    setenv("ORVANTIK_TEST_NET_RETRY_US", "0", 1);
    root.write("/etc/config/network", "config interface 'lan'\n");
    // The database has to be open before the start-up runs, since the test reads tb_network
    // through the same handle afterwards.
    gateway_db_init();
    ASSERT_NE(gwSql, nullptr);
    board_comm_init();  // no br-lan on this host: ten failed attempts
    EXPECT_EQ(root.read("/etc/config/DHCPNetwork"), "config interface 'lan'\n");
    // The DHCP copy is made once and never overwritten afterwards.
    root.write("/etc/config/network", "changed\n");
    board_comm_init();
    EXPECT_EQ(root.read("/etc/config/DHCPNetwork"), "config interface 'lan'\n");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(gwSql, "select number from tb_network where id = 1", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    // An open statement would make the sqlite3_close in TearDown fail with SQLITE_BUSY.
    sqlite3_finalize(st);
    unsetenv("ORVANTIK_TEST_NET_RETRY_US");
}

TEST(NetAddress, UsableAddressesAndStaticGateway) {
    struct Case {
        uint32_t host;
        int usable;
    } cases[] = {
        {0xC000020A, 1},  // 192.0.2.10
        {0xA9FE0A14, 0},  // 169.254.10.20
        {0x7F000001, 0},  {0x00010203, 0}, {0xE0000001, 0}, {0xEFFFFFFF, 0}, {0xFFFFFFFF, 0},
        {0xF0000001, 1},  // 240.0.0.1 is outside the refused ranges
    };
    for (const auto& c : cases) EXPECT_EQ(network_address_usable(c.host), c.usable) << std::hex << c.host;
    char gw[16];
    // The gateway is the address with its last octet replaced by 1.
    ASSERT_EQ(network_static_gateway("169.254.10.20", gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "169.254.10.1");
    EXPECT_EQ(network_static_gateway("nodots", gw, sizeof gw), -1);
    EXPECT_EQ(network_static_gateway("192.0.2.10", gw, 4), -1);
}

TEST(FactoryReset, IdleBusTimingAndSecondRunStartsAfresh) {
    gDaliCmdFlagObj.uartFrameFlag.store(0);
    // The second run starts with no reset in between, so an equal count shows that finishing puts
    // the step machine back to its start.
    for (int run = 0; run < 2; ++run) {
        int calls = 0;
        while (reset_gateway_loop() == 0 && calls < 10000) ++calls;
        // Adds the call that ended the loop, which returned non-zero and was not counted. The
        // total is 96 + 1 + 5 + 176 + 50 = 328.
        ++calls;
        // 16 groups x 6 calls, the call that sees them done, 5 calls of pause, 16 scenes x 11
        // calls, 50 idle calls.
        EXPECT_EQ(calls, 16 * 6 + 1 + 5 + 16 * 11 + 50) << "run " << run;
    }
}

TEST(FactoryReset, BusyLinkHoldsTheReset) {
    gDaliCmdFlagObj.uartFrameFlag.store(0);
    int calls = 0;
    while (calls < 16 * 6) {  // all groups deleted
        reset_gateway_loop();
        ++calls;
    }
    gDaliCmdFlagObj.uartFrameFlag.store(1);
    // Only 232 calls are left at this point, so 500 would reach the end if the machine advanced
    // while the link is busy.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(reset_gateway_loop(), 0);
    gDaliCmdFlagObj.uartFrameFlag.store(0);
    // Starts at 1 to include the finishing call. The full remainder of 1 + 5 + 176 + 50 = 232
    // shows that the busy calls used up no step.
    int rest = 1;
    while (reset_gateway_loop() == 0) ++rest;
    EXPECT_EQ(rest, 1 + 5 + 16 * 11 + 50);
}

}  // namespace
