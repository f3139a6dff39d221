// The real ORVANTIK-QUATT against orvantik-sim on a pseudo-terminal behind <root>/dev/ttyS2:
// the probe finds the MCU at either rate, frames flow both ways, and a hang-up of the line is
// recovered with a new probe once the line is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

using e2e::kQuick;

// Runs the simulator and the gateway as two processes under one temporary root. Tests steer the
// simulator through its control file and judge both sides by polling their logs. root is declared
// first and so destroyed last, after the processes that use its files.
struct Bench {
    e2e::Root root;
    e2e::Process sim, gw;

    // The simulator goes first and the gateway waits until both the serial line and the control
    // file exist, so its first probe finds a line to open. False at the first step that fails.
    bool start(const std::vector<std::string>& sim_args) {
        std::vector<std::string> args = {"--root", root.dir(), "--log", root.path("/sim.log"), "--quiet",
                                         "--control", root.path("/sim.ctl")};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        if (!sim.start(root, e2e::sim_binary(), args)) return false;
        if (!e2e::wait_until([&] { return root.exists("/dev/ttyS2") && root.exists("/sim.ctl"); }, 5s)) return false;
        return gw.start(root, e2e::quatt_binary(), {}, kQuick);
    }
    std::string sim_log() const { return root.read_file("/sim.log"); }
    std::string gw_log() const { return root.read_file("/DALI/log/gateway.log"); }
    // Searches the whole log on each poll, so text written before the call matches too; proving
    // that something happened again needs a count.
    bool sim_saw(const std::string& part, std::chrono::milliseconds t = 10s) {
        return e2e::wait_until([&] { return sim_log().find(part) != std::string::npos; }, t);
    }
    bool gw_logged(const std::string& part, std::chrono::milliseconds t = 10s) {
        return e2e::wait_until([&] { return gw_log().find(part) != std::string::npos; }, t);
    }
    // The temporary stream closes at the end of the statement, which flushes the line. start() has
    // waited for the file, since opening it here earlier would create an ordinary one.
    void control(const std::string& line) {
        std::ofstream(root.path("/sim.ctl")) << line << "\n";
    }
    // Also runs when an ASSERT leaves the test early. The gateway stops first, so it never sees
    // its line vanish.
    ~Bench() {
        gw.stop();
        sim.stop();
    }
};

// Matched as substrings of the simulator's log, so spacing, letter case and direction marks must
// stay exactly as it prints them.
const char* kProbe = ">> A7 7A FE 82 00 07 00 00 00 00 00 80 02 CA 36 0D 13";
const char* kVersion = "<< A8 8A FE 82 00 09 00 00 00 00 00 F1 F1 01 1B";

}  // namespace

TEST(McuLink, GatewayProbesTheSimulatedMcuAt115200) {
    Bench b;
    ASSERT_TRUE(b.start({"--bus", e2e::source_dir() + "/sim/buses/demo.json"}));
    ASSERT_TRUE(b.sim_saw(kProbe)) << b.sim_log() << b.gw.output();
    ASSERT_TRUE(b.sim_saw(kVersion)) << b.sim_log();
    EXPECT_TRUE(b.gw_logged("UART2 configuration verified baud:115200 format:8N1 flow:0")) << b.gw_log();
    EXPECT_TRUE(b.gw_logged("UART2 MCU communication ready baud:115200 version:1.27")) << b.gw_log();
    EXPECT_TRUE(b.gw_logged("UART2 valid MCU version response:1.27")) << b.gw_log();
    EXPECT_TRUE(b.gw.running());
}

TEST(McuLink, McuAt1500000IsFoundAfterTheFallBack) {
    Bench b;
    ASSERT_TRUE(b.start({"--baud", "1500000"}));
    ASSERT_TRUE(b.gw_logged("UART2 MCU response timeout baud:115200; trying 1500000")) << b.gw_log();
    ASSERT_TRUE(b.sim_saw(kVersion)) << b.sim_log();
    // No wait needed: the failed try at 115200 precedes the version answer already seen.
    EXPECT_NE(b.sim_log().find("not understood: line at 115200 baud, MCU at 1500000"), std::string::npos);
    EXPECT_TRUE(b.gw_logged("UART2 configuration verified baud:1500000 format:8N1 flow:0"));
    EXPECT_TRUE(b.gw_logged("UART2 MCU communication ready baud:1500000")) << b.gw_log();
}

TEST(McuLink, HangUpIsRecoveredWhenTheLineComesBack) {
    Bench b;
    ASSERT_TRUE(b.start({}));
    ASSERT_TRUE(b.sim_saw(kVersion)) << b.sim_log();
    // Past the start-up probing, so the next probe comes from the recovery.
    ASSERT_TRUE(b.gw_logged("UART2 MCU communication ready", 15s)) << b.gw_log();
    b.control("hangup");
    ASSERT_TRUE(b.gw_logged("UART2 transport fault reason:RX poll/hangup")) << b.gw_log();
    // The line must still be unplugged here, or the first attempt could succeed.
    ASSERT_TRUE(b.gw_logged("UART2 recovery failed attempt:1")) << b.gw_log();
    ASSERT_TRUE(b.sim_saw("-- open attempt while unplugged")) << b.sim_log();
    // After the recovery the probe goes out again on the new line and is answered.
    const char* expect = kVersion;
    // The start-up answer stays in the log, so only a growing count shows a new one.
    auto count = [&] {
        size_t n = 0;
        std::string log = b.sim_log();
        for (size_t p = log.find(expect); p != std::string::npos; p = log.find(expect, p + 1)) ++n;
        return n;
    };
    // Taken before the replug; later it might include the new answer, and the count would never
    // exceed it.
    const size_t before = count();
    b.control("replug");
    ASSERT_TRUE(b.gw_logged("UART2 transport recovered baud:", 15s)) << b.gw_log();
    EXPECT_NE(b.gw_log().find("UART2 transport recovered baud:115200 format:8N1 flow:0; awaiting MCU version response"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return count() > before; })) << b.sim_log();
    // Confirmed again: the dispatcher logs the version answer once per confirmation.
    EXPECT_TRUE(e2e::wait_until([&] {
        const std::string log = b.gw_log(), part = "UART2 valid MCU version response:1.27";
        size_t n = 0;
        for (size_t p = log.find(part); p != std::string::npos; p = log.find(part, p + 1)) ++n;
        // Start-up accounts for the first, so one alone would pass without any recovery.
        return n >= 2;
    })) << b.gw_log();
    EXPECT_TRUE(b.gw.running());
}
