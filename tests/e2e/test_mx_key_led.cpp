// ORVANTIK-MX end to end with the simulated single-bus MCU: the installer's key, driven step by
// step through the key script FIFO, and the status LED, both on GPIO files under the root. Each
// press pattern is checked by the broadcast frames at the simulator, the recorded commands and
// the files the program leaves.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

// The lan section sits after a loopback and a wan section, not at any fixed line.
const char* kDhcpNetwork =
    "config interface 'loopback'\n"
    "        option device 'lo'\n"
    "        option proto 'static'\n"
    "        option ipaddr '127.0.0.1'\n"
    "        option netmask '255.0.0.0'\n"
    "\n"
    "config globals 'globals'\n"
    "        option ula_prefix 'fd00::/48'\n"
    "\n"
    "config interface 'wan'\n"
    "        option device 'eth1'\n"
    "        option proto 'dhcp'\n"
    "\n"
    "config interface 'lan'\n"
    "        option device 'br-lan'\n"
    "        option proto 'dhcp'\n"
    "\n"
    "config device\n"
    "        option name 'br-lan'\n"
    "        option type 'bridge'\n";

const char* kStaticNetwork =
    "config interface 'loopback'\n"
    "        option device 'lo'\n"
    "        option proto 'static'\n"
    "        option ipaddr '127.0.0.1'\n"
    "        option netmask '255.0.0.0'\n"
    "\n"
    "config globals 'globals'\n"
    "        option ula_prefix 'fd00::/48'\n"
    "\n"
    "config interface 'wan'\n"
    "        option device 'eth1'\n"
    "        option proto 'dhcp'\n"
    "\n"
    "config interface 'lan'\n"
    "        option device 'br-lan'\n"
    "        option proto static\n"
    "        option ipaddr 10.10.10.100\n"
    "        option netmask 255.255.255.0\n"
    "\n"
    "config device\n"
    "        option name 'br-lan'\n"
    "        option type 'bridge'\n";

// Key script: runs of steps (10 ms each on a board) with the key pressed or released.
struct Script {
    std::string bytes;
    Script& press(int steps) { return add('0', steps); }
    Script& release(int steps) { return add('1', steps); }
    // Released within 200 ms and no second press within 500 ms.
    Script& short_press() { return press(15).release(60); }
    Script& add(char c, int steps) {
        bytes.append(static_cast<size_t>(steps), c);
        return *this;
    }
};

std::string level_frame(int level) {
    char b[8];
    snprintf(b, sizeof b, "%02X", level);
    return std::string(">> A1 1A 06 01 00 04 00 01 FE ") + b;
}

class MxKeyLed : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:7e", {"/tmp", "/usr", "/dev", "/mnt", "/etc/config"});
        if (HasFatalFailure()) return;
        root.write_file("/etc/config/network", kDhcpNetwork);
        root.write_file("/etc/config/DHCPNetwork", kDhcpNetwork);
        root.write_file("/usr/enableDebug.json", e2e::kMxPlainLogins);
        fifo = e2e::mx_key_pins(root);
        ASSERT_GE(fifo, 0);
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[{"short":1,"type":6,"level":0}]}]})", &sim);
        if (HasFatalFailure()) return;
        env["ORVANTIK_TEST_KEY_SCRIPT"] = "/tmp/key";
        ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {}, e2e::mx_env(env)));
        ASSERT_TRUE(e2e::wait_until([&] { return proc.output().find("entry main loop") != std::string::npos; },
                                    std::chrono::seconds(30)))
            << proc.output().substr(0, 4000);
        // The start-up bus search holds the link, and frames written meanwhile are dropped: the
        // keys are pressed once it is over.
        wait_link_quiet();
        // The start-up blink leaves the LED on.
        EXPECT_EQ(root.read_file("/sys/class/gpio/gpio44/value"), "1");
        EXPECT_EQ(root.read_file("/sys/class/gpio/gpio44/direction"), "out");
        EXPECT_EQ(root.read_file("/sys/class/gpio/gpio11/direction"), "in");
    }
    // Waits until the MCU link has carried no frame for 1.5 s (at most a minute).
    void wait_link_quiet() {
        size_t seen = 0;
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const size_t now = sim->transcript().size();
            if (now == seen) return;
            seen = now;
        }
    }
    void TearDown() override {
        proc.stop();
        if (fifo >= 0) close(fifo);
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    // Feeds the script and waits until the key thread has run all of it but its final step, which
    // the script keeps harmless (a released key).
    void run(Script s) {
        s.release(2);
        const std::string& b = s.bytes;
        for (size_t at = 0; at < b.size();) {
            ssize_t n = write(fifo, b.data() + at, std::min<size_t>(4096, b.size() - at));
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
            ASSERT_TRUE(e2e::fifo_drained(fifo, std::chrono::seconds(60)));
        }
    }
    std::vector<std::string> level_frames() const {
        std::vector<std::string> out;
        for (const auto& l : sim->transcript_text())
            if (l.rfind(">> A1 1A 06 01 00 04 00 01 FE ", 0) == 0) out.push_back(l.substr(30, 2));
        return out;
    }
    // The system log file is written by the log thread, so its lines arrive a little later.
    bool system_log_shows(const std::string& text) const {
        return e2e::wait_until([&] { return root.read_file("/tmp/system.log").find(text) != std::string::npos; },
                               std::chrono::seconds(20));
    }
    bool reboot_recorded() const {
        const auto c = root.commands();
        return std::find(c.begin(), c.end(), "reboot") != c.end();
    }
    std::string row4() const {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open(root.path("/gateway.db").c_str(), &db) != SQLITE_OK) return out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select infor || '|' || inforValue from projectTable where id = 4", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::map<std::string, std::string> env;  // knobs of a test on top of the key script
    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
    int fifo = -1;
};

// The interval timer's tick at 0.9 s: each dark phase of the identify blink lasts two ticks.
class MxKeyLedSlowTick : public MxKeyLed {
protected:
    MxKeyLedSlowTick() { env["ORVANTIK_TEST_MX_TICK_US"] = "900000"; }
};

// The identify blink owns the LED while the key idles: steps of the idle key leave its dark
// phase dark.
TEST_F(MxKeyLedSlowTick, TheIdleKeyLeavesTheIdentifyBlinkDark) {
    run(Script().release(3));  // past the step that enters the idle state
    ASSERT_TRUE(e2e::sh("ip addr add 192.0.2.20/24 dev br-lan"));
    e2e::run(std::string(ORV_UDP_CLIENT_BIN) +
             " -b 192.0.2.20 -w 200 -send '{\"cmd\":\"identifyDev\",\"gwSn\":\"02112233447E\"}'");
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/sys/class/gpio/gpio44/value") == "0"; },
                                std::chrono::seconds(20)))
        << proc.output().substr(0, 3000);
    run(Script().release(5));
    EXPECT_EQ(root.read_file("/sys/class/gpio/gpio44/value"), "0");
    // The blink goes on and ends with the LED on.
    EXPECT_TRUE(e2e::wait_until([&] { return root.read_file("/sys/class/gpio/gpio44/value") == "1"; },
                                std::chrono::seconds(20)));
}

TEST_F(MxKeyLed, ShortPressesToggleTheLampsAndAGlitchDoesNothing) {
    // A press of 50 ms is no press; then two short presses more than 500 ms apart.
    run(Script().press(5).release(100).short_press().release(10).short_press());
    ASSERT_TRUE(sim->wait_for([&](const auto&) { return level_frames().size() >= 2; }, 20000))
        << proc.output().substr(0, 3000);
    EXPECT_EQ(level_frames(), (std::vector<std::string>{"FE", "00"}));
    EXPECT_EQ(sim->count(level_frame(0xFE)), 1u) << "a whole frame with its CRC and end bytes";
    uint8_t level = 255;
    sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) { level = b.find(1)->level_at(now); });
    EXPECT_EQ(level, 0);
    EXPECT_EQ(root.read_file("/sys/class/gpio/gpio44/value"), "1") << "idle leaves the LED on";
}

TEST_F(MxKeyLed, DoublePressRampsTheLampsUpTo254) {
    run(Script().press(15).release(10).press(15).release(20 * 52));
    ASSERT_TRUE(sim->wait_for([&](const auto&) { return level_frames().size() >= 51; }, 20000));
    std::vector<std::string> want;
    for (int v = 5; v < 255; v += 5) {
        char b[4];
        snprintf(b, sizeof b, "%02X", v);
        want.push_back(b);
    }
    want.push_back("FE");
    EXPECT_EQ(level_frames(), want);
    EXPECT_NE(proc.output().find("entry KEY_DOUBLE_PRESS !"), std::string::npos);
}

// Held 200 ms and then 4 s more: the fixed address, by option name in the lan section only.
TEST_F(MxKeyLed, LongHoldSetsTheFixedAddressAndReboots) {
    run(Script().press(10 + 20 + 400 + 5).release(700));
    ASSERT_TRUE(e2e::wait_until([&] { return reboot_recorded(); }, std::chrono::seconds(20)))
        << proc.output().substr(0, 3000);
    EXPECT_EQ(root.read_file("/etc/config/StaticNetwork"), kStaticNetwork);
    EXPECT_EQ(root.read_file("/etc/config/network"), kStaticNetwork);
    EXPECT_EQ(root.read_file("/etc/config/DHCPNetwork"), kDhcpNetwork) << "the DHCP copy is kept";
    const std::string resolv = root.read_file("/resolv.conf");
    EXPECT_EQ(resolv.rfind("search lan\nnameserver 10.10.10.1\nnameserver ", 0), 0u) << resolv;
    EXPECT_EQ(std::count(resolv.begin(), resolv.end(), '\n'), 4);
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);
    const auto c = root.commands();
    EXPECT_NE(std::find(c.begin(), c.end(), "route add default gw 10.10.10.1"), c.end());
    EXPECT_EQ(row4(), "static|");
    EXPECT_TRUE(level_frames().empty()) << "a long hold sends no level";
}

// Five short presses, a hold of only 200 ms (not enough to arm the reset) and a pause of 1 s arm
// the DHCP return; the next five short presses restore the DHCP configuration and reboot.
TEST_F(MxKeyLed, FivePressesAndAPauseThenFiveMoreReturnToDhcp) {
    root.write_file("/etc/config/network", kStaticNetwork);
    Script s;
    for (int i = 0; i < 5; ++i) s.short_press();
    s.press(20).release(120);
    run(s);
    EXPECT_FALSE(reboot_recorded());
    EXPECT_EQ(root.read_file("/etc/config/network"), kStaticNetwork);
    Script again;
    for (int i = 0; i < 5; ++i) again.short_press();
    again.release(700);
    run(again);
    ASSERT_TRUE(e2e::wait_until([&] { return reboot_recorded(); }, std::chrono::seconds(20)))
        << proc.output().substr(0, 3000);
    EXPECT_EQ(root.read_file("/etc/config/network"), kDhcpNetwork);
    EXPECT_EQ(row4(), "dhcp|");
    EXPECT_TRUE(system_log_shows("set network to dhcp!"));
    // Every short press toggled the lamps; the DHCP step switched them off once more.
    ASSERT_TRUE(sim->wait_for([&](const auto&) { return level_frames().size() >= 11; }, 20000));
    EXPECT_EQ(level_frames(), (std::vector<std::string>{"FE", "00", "FE", "00", "FE", "00", "FE", "00", "FE", "00",
                                                        "00"}));
}

// Five short presses, a 300 ms hold (lamps off, LED on), a further 5 s hold: groups and scenes
// cleared, the databases erased once the MCU link has been quiet, DHCP restored, reboot.
TEST_F(MxKeyLed, FivePressesAndTwoHoldsResetTheGateway) {
    root.write_file("/etc/config/network", kStaticNetwork);
    root.write_file("/spare.db", "x");
    root.write_file("/keep.txt", "x");
    root.write_file("/gwProjUuid.json", "{}");
    root.write_file("/mnt/energySql.db", "x");
    Script s;
    for (int i = 0; i < 5; ++i) s.short_press();
    s.press(35).release(200);  // pauses of up to 3 s are allowed before the long hold
    run(s);
    EXPECT_NE(proc.output().find("entry KEY RESET GW COUNT!"), std::string::npos);
    EXPECT_EQ(root.read_file("/sys/class/gpio/gpio44/value"), "1") << "armed: LED on";
    EXPECT_TRUE(root.exists("/spare.db"));
    run(Script().press(505).release(32 * 60));
    // The groups' and scenes' removal frames go out; the erase counts its 1,000 steps only once
    // the MCU link has gone quiet, so the rest of the release waits for that.
    wait_link_quiet();
    run(Script().release(1000 + 50));
    ASSERT_TRUE(e2e::wait_until([&] { return reboot_recorded(); }, std::chrono::seconds(20)))
        << proc.output().substr(0, 3000);
    EXPECT_TRUE(system_log_shows("Reset gateway !"));
    EXPECT_FALSE(root.exists("/spare.db"));
    EXPECT_FALSE(root.exists("/devParamer.db"));
    EXPECT_FALSE(root.exists("/gwProjUuid.json"));
    EXPECT_FALSE(root.exists("/mnt/energySql.db"));
    EXPECT_TRUE(root.exists("/keep.txt"));
    EXPECT_EQ(root.read_file("/etc/config/network"), kDhcpNetwork);
    EXPECT_TRUE(system_log_shows("reset gw delete grp id:15,scene id:15"));
    // Five toggles, the lamps off when the reset is armed and again when it starts.
    EXPECT_EQ(level_frames(), (std::vector<std::string>{"FE", "00", "FE", "00", "FE", "00", "00"}));
}

}  // namespace
