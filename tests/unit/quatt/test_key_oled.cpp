// Front-panel menu, one 100 ms step at a time with key lines under a temporary root: what each
// key does on each page (read back from the panel with the display's fonts), the bus frames of
// the channel functions and of the reset, the address editors and the files they save, the
// pairing confirmation, and keys that are held, bounce, all pressed at once or cannot be read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board_support.h"
#include "dali_capture_support.h"
#include "key_oled/key_oled.h"
#include "key_oled/oled_api.h"
#include "testutil/panel_text.h"
#include "testutil/temp_root.h"
#include "udp/udp_multicast.h"

namespace {

enum { ESC, UP, DOWN, ENTER };
const char* const kPins[4] = {"200", "201", "271", "272"};

bool lit(int x, int y) { return (OLED_GRAM[x][y / 8] >> (y % 8)) & 1u; }
std::string line(int y, int size = 8) { return paneltext::read_line(lit, y, size); }
bool selected(int y) { return lit(0, y); }

// The menu's clock here: each step is 100 ms later (the menu thread's pace).
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point menu_clock() { return fake_now; }

class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        root.mkdir("/etc/network/interfaces.d");
        root.write("/dev/oled_sunxi", "");
        for (const char* p : kPins) root.write(std::string("/sys/class/gpio/gpio") + p + "/value", "1");
        for (const char* c : {"reboot", "systemctl"}) stubs.add(c);
        gateway_db_init();
        board_common_t& b = board_common_infor;
        b.boardBusType = FOUR_BUS;
        strcpy(b.ipAddr, "192.168.1.50");
        strcpy(b.netmask, "255.255.255.0");
        strcpy(b.dhcpType, "static");
        strcpy(b.boardSn, "001A2B3C4D5E");
        strcpy(b.cpu_s_ver, "1.27");
        strcpy(b.mcu_s_ver, "2.05");
        root.write("/etc/network/interfaces.d/eth0", "auto eth0\niface eth0 inet static\naddress 192.168.1.50\n"
                                                     "netmask 255.255.255.0\ngateway 192.168.1.254\n");
        oled_init();
        dali_capture(true);
        key_menu_clock_set(menu_clock);
        step();  // MAIN_M draws the main menu
    }
    void TearDown() override {
        key_menu_clock_set(nullptr);
        dali_capture(false);
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    void set(int k, bool down) { root.write(std::string("/sys/class/gpio/gpio") + kPins[k] + "/value", down ? "0" : "1"); }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            fake_now += std::chrono::milliseconds(step_ms);
            key_handle_route();
        }
    }
    // A press of one step, released, and the settling steps after it.
    void press(int k) {
        set(k, true);
        step();
        set(k, false);
        step();
        settle();
    }
    void settle() {
        while (key_menu_state() == KEY_DELAY || key_menu_state() == MAIN_M) step();
    }
    void presses(std::initializer_list<int> keys) {
        for (int k : keys) press(k);
    }
    TempRoot root;
    CommandStubs stubs{root.path("/stubs")};
    int step_ms = 100;  // the menu thread's pace; a busy board is slower
};

TEST_F(Menu, MainMenuWrapsAndScrollsToHomeAssistant) {
    EXPECT_EQ(line(2, 12).substr(0, 20), "       ZQ-ZEL       ");
    EXPECT_EQ(line(16).substr(0, 20), "  Alerts           >");
    EXPECT_TRUE(selected(16));
    EXPECT_FALSE(selected(28));
    press(UP);  // Alerts up: SystemSetup
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_MAIN);
    EXPECT_TRUE(selected(52));
    EXPECT_FALSE(selected(16));
    press(DOWN);  // the scrolled view
    EXPECT_EQ(key_menu_state(), SYSTEM_HA_MAIN);
    EXPECT_EQ(line(16).substr(0, 20), "  IdentifyLights   >");
    EXPECT_EQ(line(52).substr(0, 20), "  HomeAssistant    >");
    EXPECT_TRUE(selected(52));
    press(DOWN);  // back to the top, Alerts selected
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
    EXPECT_EQ(line(16).substr(0, 20), "  Alerts           >");
    EXPECT_TRUE(selected(16));
    press(ESC);  // nothing in the main menu
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
}

TEST_F(Menu, ListsWrapAndComeBackToTheSameChannel) {
    presses({ENTER, UP});  // Alerts, DALI1 up: DALI4
    EXPECT_EQ(key_menu_state(), ALERTS_4);
    EXPECT_TRUE(selected(44));
    presses({DOWN, DOWN, ENTER});  // DALI1, DALI2, its alert page
    EXPECT_EQ(key_menu_state(), ALERTS_2_FUNC);
    EXPECT_EQ(line(4, 12).substr(0, 8), "AltersD2");
    presses({UP, DOWN, ENTER});  // only ESC acts here
    EXPECT_EQ(key_menu_state(), ALERTS_2_FUNC);
    press(ESC);
    EXPECT_EQ(key_menu_state(), ALERTS_2);
    press(ESC);
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
}

TEST_F(Menu, ChannelFunctionsDriveTheWholeChannel) {
    presses({DOWN, ENTER, DOWN, DOWN, ENTER});  // IdentifyLights, DALI3, Flash
    EXPECT_EQ(key_menu_state(), IDENTIFY_3_FUNC);
    EXPECT_EQ(line(2, 12).substr(0, 6), " DALI3");
    dali_captured();
    press(ENTER);
    EXPECT_EQ(dali_captured(), std::vector<std::string>({"02: FF 25 FF 25"}));
    EXPECT_EQ(key_menu_state(), IDENTIFY_3_FUNC);  // stays on the page
    press(UP);  // wraps to Off
    EXPECT_EQ(key_menu_state(), IDENTIFY_3_FUNC_OFF);
    press(ENTER);
    std::vector<std::string> off = dali_captured();
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off[0].substr(0, 3), "02:") << off[0];
    presses({UP, UP});  // Max
    EXPECT_EQ(key_menu_state(), IDENTIFY_3_FUNC_MAX);
    press(ENTER);
    std::vector<std::string> max = dali_captured();
    ASSERT_FALSE(max.empty());
    EXPECT_NE(max, off);
    press(ESC);
    EXPECT_EQ(key_menu_state(), IDENTIFY_3);
    press(ESC);
    EXPECT_EQ(key_menu_state(), IDENTIFY_M);
}

TEST_F(Menu, GatewayInformationShowsAddressSerialAndVersions) {
    presses({DOWN, DOWN, ENTER});
    EXPECT_EQ(key_menu_state(), DEVICE_INFOR_FUNC);
    // get_local_network refreshes the address from the live interface; the serial stays.
    EXPECT_EQ(line(12).substr(0, 15), std::string("SN:") + board_common_infor.boardSn);
    EXPECT_EQ(line(32).substr(0, 7), "SW:1.27");
    EXPECT_EQ(line(42).substr(0, 7), "FW:2.05");
    EXPECT_EQ(line(2).substr(0, 3), "IP:");
    press(ESC);
    EXPECT_EQ(key_menu_state(), GW_INFOR_M);
}


TEST_F(Menu, AddressEditorStepsDigitsAndSavesTheStaticAddress) {
    root.write("/DALI/dhcpcd.conf", "hostname\n");
    presses({UP, ENTER, ENTER, DOWN, ENTER});  // SystemSetup, IP Setup, static, Set Ip Address
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_PAGE);
    press(ENTER);
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_IP_PAGE);
    EXPECT_EQ(line(22).substr(0, 15), "192.168.  1. 50");
    EXPECT_EQ(line(30).substr(0, 15), "_              ");
    // Holding UP changes the digit once.
    for (int i = 0; i < 9; ++i) press(ENTER);  // the last octet's first digit (a blank)
    EXPECT_EQ(line(30).substr(0, 15), "            _  ");
    set(UP, true);
    step(5);
    set(UP, false);
    step();
    EXPECT_EQ(line(22).substr(0, 15), "192.168.  1.050");
    press(UP);
    EXPECT_EQ(line(22).substr(0, 15), "192.168.  1.150");
    press(UP);  // 2 leads: the next digits at most 5
    EXPECT_EQ(line(22).substr(0, 15), "192.168.  1.250");
    // A single ESC moves the cursor left after about 0.5 s.
    press(ESC);
    step(5);
    EXPECT_EQ(line(30).substr(0, 15), "          _    ");
    // ESC, and ESC again 0.35 s later: the save prompt.
    press(ESC);
    step(2);
    press(ESC);
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_IP_SAVE_PAGE);
    EXPECT_EQ(line(26).substr(0, 15), "192.168.  1.250");
    press(ENTER);
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"),
              "auto eth0\nallow-hotplug eth0\niface eth0 inet static\naddress 192.168.1.250\nnetmask 255.255.255.0\n"
              "gateway 192.168.1.254\n");
    EXPECT_EQ(root.read("/etc/dhcpcd.conf"),
              "hostname\n\ninterface eth0\nstatic ip_address=192.168.1.250/24\nstatic routers=192.168.1.254\n"
              "static domain_name_servers=192.168.1.254 114.114.114.114\n");
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_PAGE);
}

// The second ESC is timed by the clock of the steps that saw the presses, whatever their pace.
TEST_F(Menu, TheSecondEscIsTimedByTheClockOfTheSteps) {
    struct Case {
        int step_ms, steps_between;  // steps between the first ESC's release and the second press
        bool prompt;
    };
    const Case cases[] = {
        {100, 2, true},   // 0.4 s
        {160, 1, true},   // 0.48 s on a slow menu
        {50, 0, false},   // 0.1 s: too soon, the pending ESC then times out
        {100, 6, false},  // 0.8 s: the first one has moved the cursor already
    };
    presses({UP, ENTER, ENTER, DOWN, ENTER, ENTER});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ms * 100 + c.steps_between);
        ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_IP_PAGE);
        step_ms = c.step_ms;
        press(ESC);
        step(c.steps_between);
        press(ESC);
        EXPECT_EQ(key_menu_state(), c.prompt ? SYSTEM_SETUP_IP_SAVE_PAGE : SYSTEM_SETUP_STATIC_IP_PAGE);
        step_ms = 100;
        if (key_menu_state() == SYSTEM_SETUP_IP_SAVE_PAGE)
            presses({ESC, ENTER});  // cancelled, and into the editor again
        else
            step(10);  // the pending ESC times out
    }
}

TEST_F(Menu, DhcpcdPrefixFollowsTheNetmaskAndOctetsStayInRange) {
    root.write("/DALI/dhcpcd.conf", "");
    strcpy(board_common_infor.netmask, "255.255.0.0");
    oled_init();
    step();
    presses({UP, ENTER, ENTER, DOWN, ENTER, DOWN, DOWN, ENTER});  // Set Default Gw editor
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_DEFAULT_GW);
    press(ESC);
    step(2);
    press(ESC);
    press(ENTER);
    EXPECT_NE(root.read("/etc/dhcpcd.conf").find("static ip_address=192.168.1.50/16\n"), std::string::npos);
    EXPECT_STREQ(board_common_infor.defaultGwAddr, "192.168.1.254");

    // Every octet stays within 0..255: a blank may lead, a leading 2 caps what follows.
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_DEFAULT_GW_PAGE);
    presses({UP, UP});  // Set Ip Address
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_PAGE);
    press(ENTER);
    presses({DOWN, DOWN});
    EXPECT_EQ(line(22).substr(0, 15), " 92.168.  1. 50");
    press(DOWN);
    EXPECT_EQ(line(22).substr(0, 15), "252.168.  1. 50");
    presses({ENTER, UP});
    EXPECT_EQ(line(22).substr(0, 15), "202.168.  1. 50");
}

TEST_F(Menu, AnEmptyAddressIsNotSaved) {
    // No address yet: the editor starts from the empty form, and saving that writes nothing.
    board_common_infor.ipAddr[0] = 0;
    oled_init();
    step();
    const std::string before = root.read("/etc/network/interfaces.d/eth0");
    presses({UP, ENTER, ENTER, DOWN, ENTER, ENTER});
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_STATIC_IP_PAGE);
    EXPECT_EQ(line(22).substr(0, 15), "   .   .   .   ");
    press(ESC);
    step(2);
    press(ESC);
    ASSERT_EQ(key_menu_state(), SYSTEM_SETUP_IP_SAVE_PAGE);
    set(ENTER, true);
    step();
    set(ENTER, false);
    EXPECT_EQ(line(26).substr(0, 16), "Invalid address!");
    settle();
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"), before);
    EXPECT_FALSE(root.exists("/etc/dhcpcd.conf"));
}

TEST_F(Menu, DhcpRestartAndResetGoThroughTheCommandRunner) {
    root.write("/DALI/dhcpcd", "binary");
    root.mkdir("/usr/sbin");
    presses({UP, ENTER, ENTER, ENTER});  // SystemSetup, IP Setup, dhcp, the confirmation
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_DHCP);
    press(ENTER);
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"), "auto eth0\nallow-hotplug eth0\niface eth0 inet dhcp\n");
    EXPECT_TRUE(root.exists("/usr/sbin/dhcpcd"));
    EXPECT_EQ(stubs.lines(), std::vector<std::string>({"systemctl enable dhcpcd"}));
    step(25);
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_NETWROK);

    presses({ESC, DOWN, ENTER, ENTER});  // Gateway Setup, Restart
    EXPECT_EQ(stubs.lines().back(), "reboot");
    step(25);
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_GATEWAY_PAGE);

    presses({ENTER, DOWN});
    dali_captured();
    press(ENTER);  // Reset: 64 steps of two frames, then the factory reset and a reboot
    step(70);
    std::vector<std::string> f = dali_captured();
    ASSERT_EQ(f.size(), 128u);
    EXPECT_EQ(f[0], "00: FF 70 FF 70");
    EXPECT_EQ(f[1], "00: FF 50 FF 50");
    EXPECT_EQ(f[127], "03: FF 5F FF 5F");
    std::vector<std::string> cmds = stubs.lines();
    EXPECT_EQ(cmds.back(), "reboot");
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "reboot"), 2);
}

TEST_F(Menu, PairingIsConfirmedOnTheHomeAssistantPage) {
    g_discover_udp_flag.store(1);
    presses({UP, DOWN});
    EXPECT_EQ(g_discover_udp_flag.load(), 1) << "passing the line is no confirmation";
    press(ENTER);
    EXPECT_EQ(key_menu_state(), SYSTEM_ENTRY_HA_PAGE);
    EXPECT_EQ(g_discover_udp_flag.load(), 0);
    EXPECT_EQ(line(4, 12).substr(0, 14), "Home Assistant");
    press(ESC);
    EXPECT_EQ(key_menu_state(), SYSTEM_HA_MAIN);
}

TEST_F(Menu, HeldBouncingSimultaneousAndUnreadableKeys) {
    // All four at once: the first of the page's order acts (UP on the main menu).
    for (int k = 0; k < 4; ++k) set(k, true);
    step();
    for (int k = 0; k < 4; ++k) set(k, false);
    settle();
    EXPECT_EQ(key_menu_state(), SYSTEM_SETUP_MAIN);
    // A held key repeats only after the settling steps: three steps held, one move.
    press(DOWN);
    EXPECT_EQ(key_menu_state(), SYSTEM_HA_MAIN);
    set(DOWN, true);
    step(3);
    set(DOWN, false);
    settle();
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
    // Lines that cannot be read are released.
    for (const char* p : kPins) std::remove(root.path(std::string("/sys/class/gpio/gpio") + p + "/value").c_str());
    step(20);
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
    EXPECT_EQ(read_key_value("200"), -1);
    root.write("/sys/class/gpio/gpio271/value", "garbage");
    step(5);
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
}

TEST_F(Menu, IdentifyBlinksTheMainMenuThenReturns) {
    press(DOWN);
    identifyGwFlag.store(1);
    int blank = 0, shown = 0;
    for (int i = 0; i < 120 && identifyGwFlag.load(); ++i) {
        set(ENTER, i % 2 == 0);  // keys are not read meanwhile
        step();
        if (i % 5 == 4) (line(2, 12).find("ZQ-ZEL") != std::string::npos ? shown : blank)++;
    }
    set(ENTER, false);
    EXPECT_EQ(identifyGwFlag.load(), 0);
    EXPECT_EQ(blank + shown, 20);
    EXPECT_EQ(shown, 10);
    step(2);
    EXPECT_EQ(key_menu_state(), MAIN_WAITE);
    EXPECT_TRUE(selected(16));
}

}  // namespace
