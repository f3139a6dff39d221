// The real ORVANTIK-QUATT on a four-bus board with the simulated MCU: its front panel is a file
// under the root (the display's records, decoded as the panel shows them and read back with the
// display's fonts) and four key lines the test presses. The gateway information, a channel's
// Max and Off entries on the simulated lamps, the static address editor, the home-automation
// pairing with a real UDP client and broker login, and keys all pressed at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "harness.h"
#include "udp_discovery.h"
#include "lighting_fixture.h"
#include "mx_rig.h"
#include "paho_client.h"
#include "sim/sim_panel.h"
#include "testutil/panel_text.h"

namespace {

using namespace std::chrono_literals;

enum { ESC, UP, DOWN, ENTER };
const char* const kPins[4] = {"200", "201", "271", "272"};
constexpr size_t kRefreshBytes = 8 * 131 * 2;
const std::string kClientAddr = "192.0.2.20";

using e2e::Discovery;
Discovery discover(const std::string& args) { return e2e::udp_discover(ORV_UDP_CLIENT_BIN, kClientAddr, args); }

// The panel file and key lines of a gateway's root.
class Panel {
public:
    explicit Panel(const e2e::Root& root) : root_(root) {}
    void prepare() const {
        root_.write_file("/DALI/gwBus.json", "{\"busNumber\":4}");
        root_.write_file("/dev/oled_sunxi", "");
        root_.mkdir("/etc/network/interfaces.d");
        for (const char* p : kPins) {
            root_.write_file(std::string("/sys/class/gpio/gpio") + p + "/value", "1");
            root_.write_file(std::string("/sys/class/gpio/gpio") + p + "/direction", "in");
        }
    }
    size_t bytes() const { return root_.read_file("/dev/oled_sunxi").size(); }
    orvsim::PanelDecoder decode() const {
        std::string s = root_.read_file("/dev/oled_sunxi");
        s.resize(s.size() / 2 * 2);
        orvsim::PanelDecoder d;
        d.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        return d;
    }
    std::string line(int y, int size = 8) const {
        orvsim::PanelDecoder d = decode();
        return paneltext::read_line([&](int x, int yy) { return d.pixel(x, yy); }, y, size);
    }
    void set(int k, bool down) const {
        root_.write_file(std::string("/sys/class/gpio/gpio") + kPins[k] + "/value", down ? "0" : "1");
    }
    // Held until the menu has drawn the page it leads to, then released for a third of a second
    // (the editors take a key again only once they have seen it released).
    bool press(int k) const {
        size_t before = bytes();
        set(k, true);
        bool drawn = e2e::wait_until([&] { return bytes() >= before + kRefreshBytes; }, 10s);
        set(k, false);
        usleep(300 * 1000);
        return drawn;
    }
    bool presses(std::initializer_list<int> keys) const {
        for (int k : keys)
            if (!press(k)) return false;
        return true;
    }
    // The menu has drawn its first page.
    bool menu_up() const {
        return e2e::wait_until([&] { return line(16).rfind("  Alerts           >", 0) == 0; }, 30s);
    }

private:
    const e2e::Root& root_;
};

class FrontPanel : public lighting::LightingE2E {
protected:
    void prepare_root() override { p.prepare(); }
    size_t panel_bytes() const { return p.bytes(); }
    orvsim::PanelDecoder panel() const { return p.decode(); }
    std::string line(int y, int size = 8) const { return p.line(y, size); }
    void set(int k, bool down) { p.set(k, down); }
    bool press(int k) { return p.press(k); }
    bool presses(std::initializer_list<int> keys) { return p.presses(keys); }
    bool menu_up() { return p.menu_up(); }
    Panel p{root};
};

// Home-automation discovery is encrypted: a gateway with the factory encryption switch on,
// without buses.
class FrontPanelPairing : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        p.prepare();
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, e2e::kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        e2e::sh("ip addr add " + kClientAddr + "/24 dev eth0");
    }
    void TearDown() override {
        e2e::sh("ip addr del " + kClientAddr + "/24 dev eth0");
        gw.stop();
    }
    e2e::Root root;
    e2e::Process gw;
    Panel p{root};
};

TEST_F(FrontPanel, GatewayInformationShowsTheAddressAndSerial) {
    ASSERT_TRUE(menu_up()) << gw.output().substr(0, 3000);
    EXPECT_EQ(line(2, 12).substr(0, 20), "       ZQ-ZEL       ");
    ASSERT_TRUE(presses({DOWN, DOWN, ENTER}));
    EXPECT_EQ(line(2).substr(0, 16), "IP:" + e2e::eth0_address() + "   ");
    EXPECT_EQ(line(12).substr(0, 15), "SN:" + lighting::kSn);
    EXPECT_EQ(line(22).substr(0, 12), "IP MODE:dhcp");
    EXPECT_EQ(line(32).substr(0, 7), "SW:1.27");
}

TEST_F(FrontPanel, MaxAndOffEntriesSwitchTheChannelsLamps) {
    ASSERT_TRUE(menu_up()) << gw.output().substr(0, 3000);
    // IdentifyLights, DALI2 (bus channel 1), its functions, Max.
    ASSERT_TRUE(presses({DOWN, ENTER, DOWN, ENTER, DOWN}));
    EXPECT_EQ(line(2, 12).substr(0, 6), " DALI2");
    ASSERT_TRUE(press(ENTER));
    ASSERT_TRUE(e2e::wait_until([&] { return level(1, 0) == 254 && level(1, 2) == 254; }, 15s)) << transcript();
    EXPECT_EQ(level(0, 0), 0) << "another channel is left alone";
    ASSERT_TRUE(presses({DOWN, DOWN}));  // Off
    ASSERT_TRUE(press(ENTER));
    ASSERT_TRUE(e2e::wait_until([&] { return level(1, 0) == 0 && level(1, 1) == 0 && level(1, 2) == 0; }, 15s))
        << transcript();
}

TEST_F(FrontPanel, AddressEditorChangesTheStaticAddress) {
    root.write_file("/DALI/dhcpcd.conf", "hostname\n");
    ASSERT_TRUE(menu_up()) << gw.output().substr(0, 3000);
    // SystemSetup, IP Setup, static mode, Set Ip Address, the editor.
    ASSERT_TRUE(presses({UP, ENTER, ENTER, DOWN, ENTER, ENTER}));
    ASSERT_EQ(line(22).substr(0, 15), "192.  0.  2. 10");
    // The last digit: 10 -> 11.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(press(ENTER));
    ASSERT_TRUE(press(UP));
    EXPECT_EQ(line(22).substr(0, 15), "192.  0.  2. 11");
    // ESC, and ESC again 0.43 s after the first went down: on the menu's 100 ms cadence the
    // second lands on the 4th or 5th step after the first, which opens the save prompt. On a
    // loaded machine the steps may drift: a pair the menu took as single ESCs moved the cursor,
    // which is moved back before the next try.
    bool prompt = false;
    for (int attempt = 0; attempt < 8 && !prompt; ++attempt) {
        set(ESC, true);
        usleep(120 * 1000);
        set(ESC, false);
        usleep(310 * 1000);
        prompt = press(ESC) && line(4, 12).rfind("Save Ip Address", 0) == 0;
        if (!prompt) {
            e2e::wait_until([&] { return false; }, 800ms);  // the pending ESC times out
            while (line(30).find('_') != 14 && press(ENTER)) {
            }
        }
    }
    ASSERT_TRUE(prompt) << line(4, 12);
    ASSERT_TRUE(press(ENTER));
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"),
              "auto eth0\nallow-hotplug eth0\niface eth0 inet static\naddress 192.0.2.11\nnetmask 255.255.255.0\n"
              "gateway 192.0.2.1\n");
    EXPECT_NE(root.read_file("/etc/dhcpcd.conf").find("static ip_address=192.0.2.11/24\n"), std::string::npos);
    EXPECT_EQ(line(4, 12).rfind("Save Ip Ok!", 0), 0u);
    // Nothing ran on the host: no command beyond the stubs' records.
    for (const auto& c : root.commands()) EXPECT_EQ(c.find("ip addr"), std::string::npos) << c;
}

// The address editor's double ESC against the menu's own pace: the key line pressed in real
// time, as the simulator presses it; a second ESC 0.30 to 0.45 s after the first opens the save
// prompt every time.
TEST_F(FrontPanel, ASecondEscWithinTheWindowOpensTheSavePrompt) {
    ASSERT_TRUE(menu_up()) << gw.output().substr(0, 3000);
    // SystemSetup, IP Setup, static mode, Set Ip Address, the editor.
    ASSERT_TRUE(presses({UP, ENTER, ENTER, DOWN, ENTER, ENTER}));
    ASSERT_NE(line(30).find('_'), std::string::npos);
    auto prompt = [&] { return line(4, 12).rfind("Save Ip Address", 0) == 0; };
    auto tap = [&](std::chrono::steady_clock::time_point at) {
        std::this_thread::sleep_until(at);
        set(ESC, true);
        std::this_thread::sleep_until(at + 150ms);
        set(ESC, false);
    };
    for (int gap_ms : {300, 350, 400, 450}) {
        SCOPED_TRACE(gap_ms);
        // A pair this test could not time within 30 ms (a loaded machine) says nothing: again.
        bool timed = false;
        for (int attempt = 0; attempt < 5 && !timed; ++attempt) {
            const auto first = std::chrono::steady_clock::now() + 50ms;
            tap(first);
            const auto second = first + std::chrono::milliseconds(gap_ms);
            std::this_thread::sleep_until(second);
            timed = std::chrono::steady_clock::now() - second < 30ms;
            tap(second);
            if (timed) {
                ASSERT_TRUE(e2e::wait_until(prompt, 5s)) << line(4, 12);
            } else if (!e2e::wait_until(prompt, 2s)) {
                continue;  // still the editor, and the second ESC has timed out meanwhile
            }
            // ESC cancels back to the static page, ENTER opens the editor again.
            ASSERT_TRUE(press(ESC));
            ASSERT_TRUE(press(ENTER));
            ASSERT_NE(line(30).find('_'), std::string::npos);
        }
        EXPECT_TRUE(timed) << "no pair timed within 30 ms in five attempts";
    }
}

TEST_F(FrontPanelPairing, HomeAutomationPairingWaitsForTheMenuConfirmation) {
    ASSERT_TRUE(p.menu_up()) << gw.output().substr(0, 3000);
    auto pending = std::async(std::launch::async, [] { return discover("-n 1 -w 90000 -ha"); });
    // Not answered while nobody confirms.
    EXPECT_EQ(pending.wait_for(2000ms), std::future_status::timeout);
    // Walking past the HomeAssistant line is no confirmation.
    ASSERT_TRUE(p.presses({UP, DOWN}));
    EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout);
    ASSERT_TRUE(p.press(ENTER));
    EXPECT_EQ(p.line(4, 12).rfind("Home Assistant", 0), 0u);
    Discovery d = pending.get();
    ASSERT_TRUE(d.answered) << gw.output().substr(0, 4000);
    EXPECT_EQ(d.fields["gwSn"], lighting::kSn);
    EXPECT_EQ(d.fields["port"], "1883");
    EXPECT_EQ(d.raw.find("isMqttTls"), std::string::npos) << d.raw;
    const std::string user = d.fields["username"], pass = d.fields["passwd"];
    ASSERT_FALSE(user.empty()) << d.raw;
    e2e::PahoClient ha("ha-system", lighting::kSn);
    EXPECT_EQ(ha.connect_with(user.c_str(), pass.c_str()), 0);
    e2e::PahoClient wrong("ha-wrong", lighting::kSn);
    EXPECT_EQ(wrong.connect_with(user.c_str(), (pass + "x").c_str()), 4);
}

TEST_F(FrontPanel, KeysAllPressedAtOnceActAsTheFirstOfThePage) {
    ASSERT_TRUE(menu_up()) << gw.output().substr(0, 3000);
    size_t before = panel_bytes();
    for (int k = 0; k < 4; ++k) set(k, true);
    ASSERT_TRUE(e2e::wait_until([&] { return panel_bytes() >= before + kRefreshBytes; }, 10s));
    for (int k = 0; k < 4; ++k) set(k, false);
    // UP came first: SystemSetup is selected (drawn inverted).
    orvsim::PanelDecoder d = panel();
    EXPECT_TRUE(d.pixel(0, 52));
    EXPECT_FALSE(d.pixel(0, 16));
    EXPECT_TRUE(gw.running());
}

}  // namespace

namespace {

// The simulator program as a demo runs it: it reads the display from its FIFO, presses keys on
// control lines, and shows the panel in its view and as a PNG.
class FrontPanelSim : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/gwBus.json", "{\"busNumber\":4}");
        ASSERT_TRUE(sim.start(root, e2e::sim_binary(),
                              {"--root", root.dir(), "--control", root.path("/sim.ctl"), "--view",
                               root.path("/view.html"), "--panel", "--quiet"}));
        ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/dev/ttyS2") && root.exists("/sim.ctl"); }));
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, e2e::kQuick));
    }
    void TearDown() override {
        gw.stop();
        sim.stop();
    }
    void control(const std::string& line) {
        FILE* f = fopen(root.path("/sim.ctl").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    // The panel now, from a PNG the simulator writes (3 x 3 pixels per panel pixel).
    std::string png() {
        std::remove(root.path("/now.png").c_str());
        control("panel png " + root.path("/now.png"));
        e2e::wait_until([&] { return root.exists("/now.png"); });
        return root.read_file("/now.png");
    }
    e2e::Root root;
    e2e::Process sim, gw;
};

// The stored-deflate PNG of the simulator, back to panel pixels.
bool png_pixel(const std::string& png, int x, int y) {
    // Signature, IHDR (25 bytes), IDAT length and type, zlib header; then stored blocks of
    // at most 65535 bytes, each with a 5-byte header.
    const size_t w = 384, row = w + 1;
    size_t at = 8 + 25 + 8 + 2;
    size_t want = static_cast<size_t>(y * 3) * row + 1 + static_cast<size_t>(x * 3);
    size_t block = want / 65535;
    size_t pos = at + block * (65535 + 5) + 5 + want % 65535;
    return pos < png.size() && static_cast<unsigned char>(png[pos]) > 0x80;
}

TEST_F(FrontPanelSim, ViewShowsTheLivePanelAndControlLinesPressItsKeys) {
    auto line = [&](const std::string& p, int y) {
        return paneltext::read_line([&](int x, int yy) { return png_pixel(p, x, yy); }, y, 8);
    };
    ASSERT_TRUE(e2e::wait_until([&] { return line(png(), 16).rfind("  Alerts           >", 0) == 0; }, 60s))
        << gw.output().substr(0, 3000);
    ASSERT_TRUE(e2e::wait_until([&] {
        std::string v = root.read_file("/view.html");
        return v.find("id=\"front-panel\"") != std::string::npos && v.find("src=\"panel.png\"") != std::string::npos;
    }));
    EXPECT_TRUE(root.exists("/panel.png"));
    // The key lines the simulator laid out are whole: the gateway set their direction.
    EXPECT_EQ(gw.output().find("direction error"), std::string::npos) << gw.output().substr(0, 3000);
    for (const char* pin : kPins)
        EXPECT_EQ(root.read_file(std::string("/sys/class/gpio/gpio") + pin + "/direction"), "in") << pin;
    // A person's pace: the menu takes no key for 0.2 s after each page.
    control("key DOWN press 150");
    ASSERT_TRUE(e2e::wait_until([&] { return png_pixel(png(), 0, 28); }, 10s)) << "IdentifyLights selected";
    usleep(400 * 1000);
    control("key DOWN press 150");
    ASSERT_TRUE(e2e::wait_until([&] { return png_pixel(png(), 0, 40); }, 10s));
    usleep(400 * 1000);
    control("key ENTER press 150");
    ASSERT_TRUE(e2e::wait_until([&] { return line(png(), 12).rfind("SN:" + e2e::kTestSn, 0) == 0; }, 10s))
        << line(png(), 12);
}

}  // namespace

namespace {

// A one-bus board: the single key, stepped through the key script FIFO, and the status LED.
class OneBusKey : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/gwBus.json", "{\"busNumber\":1}");
        for (const char* pin : {"122", "123"}) {
            root.write_file(std::string("/sys/class/gpio/gpio") + pin + "/direction", "in");
            root.write_file(std::string("/sys/class/gpio/gpio") + pin + "/value", "1");
        }
        root.write_file("/sys/class/gpio/export", "");
        root.mkdir("/tmp");
        root.mkdir("/etc/network/interfaces.d");
        ASSERT_EQ(mkfifo(root.path("/tmp/key").c_str(), 0600), 0);
        fifo = open(root.path("/tmp/key").c_str(), O_RDWR);
        ASSERT_GE(fifo, 0);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(R"({"buses":[{"channel":0,"gear":[{"short":1,"type":6,"level":0}]}]})", &err));
        ASSERT_TRUE(sim->start(&err)) << err;
        std::map<std::string, std::string> env(e2e::kQuick.begin(), e2e::kQuick.end());
        env["ORVANTIK_TEST_KEY_SCRIPT"] = "/tmp/key";
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, env));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        e2e::sh("ip addr add " + kClientAddr + "/24 dev eth0");
    }
    void TearDown() override {
        e2e::sh("ip addr del " + kClientAddr + "/24 dev eth0");
        gw.stop();
        if (fifo >= 0) close(fifo);
        sim->stop();
    }
    // Key steps ('0' pressed, '1' released, one per 10 ms step), taken by the key thread.
    void key(const std::string& steps) {
        ASSERT_EQ(write(fifo, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
        ASSERT_TRUE(e2e::fifo_drained(fifo, 60s));
    }
    uint8_t level() { return e2e::level_of(*sim, 0, 1); }
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    int fifo = -1;
};

TEST_F(OneBusKey, ShortPressSwitchesTheLampsAndConfirmsAWaitingPairing) {
    auto pending = std::async(std::launch::async, [] { return discover("-n 1 -w 90000 -ha"); });
    EXPECT_EQ(pending.wait_for(2000ms), std::future_status::timeout);
    // Held for 3 s and let go: no short press, no answer.
    key(std::string(300, '0') + std::string(100, '1'));
    EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
    key(std::string(20, '0') + std::string(60, '1') + "11");
    Discovery d = pending.get();
    ASSERT_TRUE(d.answered) << gw.output().substr(0, 4000);
    EXPECT_EQ(d.fields["gwSn"], lighting::kSn);
    const std::string user = d.fields["username"], pass = d.fields["passwd"];
    ASSERT_FALSE(user.empty()) << d.raw;
    e2e::PahoClient ha("ha-one-bus", lighting::kSn);
    EXPECT_EQ(ha.connect_with(user.c_str(), pass.c_str()), 0);
    ASSERT_TRUE(e2e::wait_until([&] { return level() == 254; }, 15s));
    EXPECT_EQ(root.read_file("/sys/class/gpio/gpio122/value"), "1");
    // The key's traces are the key module's, printed under the panel switch (on by default).
    EXPECT_TRUE(e2e::wait_until([&] { return gw.output().find("KEY_SHORT_PRESS,shortKeyCount:") != std::string::npos; },
                                10s));
}

// A hold of about 4 s sets the fixed address: the interface file, and the resolver file
// written and copied to /etc/ where the system reads it; then the reboot.
TEST_F(OneBusKey, LongHoldSetsTheFixedAddressWithItsResolverFile) {
    key(std::string(480, '0') + std::string(30, '1'));
    ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/etc/resolv.conf"); }, 20s))
        << gw.output().substr(gw.output().size() > 4000 ? gw.output().size() - 4000 : 0);
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), root.read_file("/resolv.conf"));
    EXPECT_EQ(root.read_file("/etc/resolv.conf").rfind("search lan\nnameserver 10.10.10.1\n", 0), 0u);
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"),
              "auto eth0\niface eth0 inet static\naddress 10.10.10.100\nnetmask 255.255.255.0\ngateway 10.10.10.1\n");
}

}  // namespace
