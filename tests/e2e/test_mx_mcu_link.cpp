// ORVANTIK-MX end to end against the simulated single-bus MCU: the program opens its MCU port
// at start-up, the start-up frame reaches the MCU and is acknowledged, and the link keeps
// working after the MCU side hangs up and comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

class MxMcuLink : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:6b", {"/tmp", "/usr", "/dev"});
        if (HasFatalFailure()) return;
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[{"short":0,"level":0}]}]})", &sim);
    }
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    bool saw(const std::string& prefix, int ms) {
        return sim->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                for (const auto& l : lines)
                    if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
                return false;
            },
            ms);
    }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
};

TEST_F(MxMcuLink, StartUpFrameReachesTheMcuAndTheLinkSurvivesAHangUp) {
    ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {},
                           e2e::mx_env()));
    // The start-up frame: DALI-2 frame list FF FC 11, written directly, then acknowledged.
    ASSERT_TRUE(saw(">> A1 1A C0 01", 20000)) << proc.output().substr(0, 3000);
    ASSERT_TRUE(saw("<< A2 2A C0 01 00 03", 2000));

    sim->hangup();
    usleep(1500000);
    sim->replug();
    // Once the program has the port again, an MCU frame reaches its dispatcher.
    const bool back = e2e::wait_until(
        [&] {
            sim->send_frame(0x0602, {0x00, 0x00});
            usleep(200000);
            return proc.output().find("cmd --->0602") != std::string::npos;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(back) << proc.output().substr(proc.output().size() > 2000 ? proc.output().size() - 2000 : 0);
    EXPECT_TRUE(proc.running());
}

}  // namespace
