// Single key and status LED, one 10 ms step at a time: the press patterns (short, double, long,
// the five-press sequences), what each leaves on the bus, in the gateway database and in the
// recorded commands, the LED's states, and a key whose line cannot be read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board_support.h"
#include "dali_capture_support.h"
#include "key_oled/key_led.h"
#include "platform/db.h"
#include "testutil/temp_root.h"
#include "udp/udp_multicast.h"

namespace {

class KeyLed : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        root.mkdir("/etc/network/interfaces.d");
        root.write("/etc/network/interfaces.d/DHCPNetwork", "auto eth0\niface eth0 inet dhcp\n");
        for (const char* pin : {"122", "123"}) {
            root.write(std::string("/sys/class/gpio/gpio") + pin + "/value", "1");
            root.write(std::string("/sys/class/gpio/gpio") + pin + "/direction", "in");
        }
        for (const char* c : {"reboot", "systemctl", "route"}) stubs.add(c);
        gateway_db_init();
        board_common_infor.boardBusType = ONE_BUS;
        dali_capture(true);
    }
    void TearDown() override {
        dali_capture(false);
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    void key(bool down) { root.write("/sys/class/gpio/gpio123/value", down ? "0" : "1"); }
    void steps(int n) {
        for (int i = 0; i < n; ++i) key_led_handl();
    }
    // Held for n steps, then released for rest steps.
    void press(int n, int rest) {
        key(true);
        steps(n);
        key(false);
        steps(rest);
    }
    std::string led() const { return root.read("/sys/class/gpio/gpio122/value"); }
    std::string row(int id) {
        sql_stmt s(gwSql, "select infor, inforValue from projectTable where id = ?");
        sqlite3_bind_int(s.s, 1, id);
        if (sqlite3_step(s.s) != SQLITE_ROW) return "-";
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0))) + "," +
               reinterpret_cast<const char*>(sqlite3_column_text(s.s, 1));
    }
    TempRoot root;
    CommandStubs stubs{root.path("/stubs")};
};

using Frames = std::vector<std::string>;

TEST_F(KeyLed, ShortPressTogglesChannelZeroAndADoublePressRampsItUp) {
    steps(1);
    press(20, 60);  // 0.2 s, then 0.6 s of rest
    EXPECT_EQ(dali_captured(), Frames({"00: FE FE"}));
    press(20, 60);
    EXPECT_EQ(dali_captured(), Frames({"00: FE 00"}));

    // A second press within 0.5 s of the first release: the ramp, 5 more every 20 steps.
    steps(300);  // the short-press count runs out
    press(20, 10);
    press(20, 0);
    steps(20 * 52);
    Frames ramp = dali_captured();
    ASSERT_EQ(ramp.size(), 51u);
    EXPECT_EQ(ramp.front(), "00: FE 05");
    EXPECT_EQ(ramp[49], "00: FE FA");
    EXPECT_EQ(ramp.back(), "00: FE FE");
    steps(200);
    EXPECT_TRUE(dali_captured().empty()) << "back in idle";
}

TEST_F(KeyLed, HoldingThreeSecondsChangesNothingFourAndAHalfSetsTheFactoryAddress) {
    steps(1);
    press(300, 100);
    EXPECT_TRUE(dali_captured().empty());
    EXPECT_TRUE(stubs.lines().empty());
    EXPECT_EQ(row(4), "-");

    press(460, 0);
    EXPECT_EQ(row(4), "static,10.10.10.100");
    EXPECT_EQ(row(5), "netmask,255.255.255.0");
    EXPECT_EQ(row(6), "gw,10.10.10.1");
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"),
              "auto eth0\niface eth0 inet static\naddress 10.10.10.100\nnetmask 255.255.255.0\ngateway 10.10.10.1\n");
    EXPECT_NE(root.read("/resolv.conf").find("nameserver 10.10.10.1"), std::string::npos);
    EXPECT_EQ(stubs.lines(), std::vector<std::string>({"route add default gw 10.10.10.1"}));
    steps(700);  // the reboot blink
    std::vector<std::string> cmds = stubs.lines();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[1], "reboot");
}

TEST_F(KeyLed, FiveThenOneThenFourPressesReturnToDhcp) {
    steps(1);
    for (int i = 0; i < 5; ++i) press(20, 60);
    press(20, 60);  // the sixth opens the sequence and counts as its first
    for (int i = 0; i < 4; ++i) press(20, 60);
    steps(700);
    EXPECT_EQ(row(4), "dhcp,");
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"), "auto eth0\niface eth0 inet dhcp\n");
    std::vector<std::string> cmds = stubs.lines();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "systemctl enable dhcpcd");
    EXPECT_EQ(cmds[1], "reboot");
}

TEST_F(KeyLed, FivePressesThenHoldingFiveSecondsResetsTheGateway) {
    steps(1);
    for (int i = 0; i < 5; ++i) press(20, 60);
    dali_captured();
    key(true);
    steps(30 + 520);
    key(false);
    // Two passes over the 16 groups and scenes, 60 steps each, then the wait for a quiet link.
    steps(32 * 60 + 1100);
    Frames f = dali_captured();
    EXPECT_EQ(f.front(), "00: FE 00");
    int removes = 0;
    for (const auto& s : f) removes += s.rfind("00: FF 7", 0) == 0 || s.rfind("00: FF 5", 0) == 0;
    EXPECT_GE(removes, 64) << "every group and scene, twice";
    std::vector<std::string> cmds = stubs.lines();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "reboot");
    EXPECT_EQ(row(4), "static,10.10.10.100") << "the factory rows";
}

TEST_F(KeyLed, PendingPairingIsAnsweredByAShortPressOnly) {
    g_discover_udp_flag.store(1);
    steps(1);
    press(300, 100);  // a hold is no confirmation
    EXPECT_EQ(g_discover_udp_flag.load(), 1);
    press(20, 60);
    EXPECT_EQ(g_discover_udp_flag.load(), 0);
}

TEST_F(KeyLed, LedShowsStartUpAndLeavesOtherIndicationsAlone) {
    int calls = 0;
    std::string seen;
    while (!entry_system_led() && calls < 1000) {
        ++calls;
        if (calls % 11 == 1) seen += led();
    }
    EXPECT_EQ(calls + 1, 330);
    EXPECT_EQ(seen.substr(0, 3), "000");
    steps(1);
    EXPECT_EQ(led(), "1");
    // Another thread's indication is not overwritten by the idle key.
    contrl_led_status(0);
    steps(100);
    EXPECT_EQ(led(), "0");
    // A press is key feedback again.
    press(20, 60);
    EXPECT_EQ(led(), "1");
}

TEST_F(KeyLed, UnreadableKeyIsReleasedAndOtherBoardsNeverTouchTheLed) {
    root.write("/sys/class/gpio/gpio123/value", "");
    steps(500);
    std::remove(root.path("/sys/class/gpio/gpio123/value").c_str());
    steps(500);
    EXPECT_TRUE(dali_captured().empty());

    board_common_infor.boardBusType = 0;
    root.write("/sys/class/gpio/gpio122/value", "x");
    contrl_led_status(0);
    contrl_led_status(1);
    for (int i = 0; i < 330; ++i) entry_system_led();
    EXPECT_EQ(led(), "x");
    // The key still works.
    key(false);
    steps(10);
    press(20, 60);
    EXPECT_EQ(dali_captured(), Frames({"00: FE FE"}));
}

TEST_F(KeyLed, BouncingContactsAreNotPresses) {
    steps(1);
    // Closed for less than the 0.1 s debounce, over and over.
    for (int i = 0; i < 40; ++i) press(5, 6);
    steps(100);
    EXPECT_TRUE(dali_captured().empty());
}

}  // namespace
