// ORVANTIK-MX end to end: the resource watchdog reads the program's own line from "top" (a stub
// printing the board's layout) and, in the minute 00:00 of a faked clock, ends the program with
// status 0 for the service manager once its memory or CPU share passes the limit; at any other
// minute, or for another program's line, it only logs.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

std::string top_output(const std::string& own_vsz, const std::string& own_cpu, const std::string& command) {
    return "Mem: 101092K used, 21532K free, 0K shrd, 4508K buff, 34172K cached\n"
           "CPU:   3% usr   5% sys   0% nic  90% idle   0% io   0% irq   0% sirq\n"
           "Load average: 0.40 0.31 0.27 2/63 1713\n"
           "  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND\n"
           " 1200     1 root     S    60000  49%   2% /usr/sbin/mosquitto\n"
           " 1201     1 root     S    55332  " + own_vsz + "  " + own_cpu + " " + command + "\n"
           "    1     0 root     S     1512   1%   0% init\n";
}

struct WatchdogCase {
    const char* name;
    const char* clock;
    const char* vsz;
    const char* cpu;
    const char* command;
    const char* log;  // expected in system.log
    bool restarts;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class MxWatchdog : public ::testing::TestWithParam<WatchdogCase> {
protected:
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
};

TEST_P(MxWatchdog, ActsOnTheOwnLineOnlyAtMidnight) {
    const WatchdogCase& c = GetParam();
    e2e::mx_root_up(root, "02:11:22:33:44:7f", {"/tmp", "/usr", "/dev"});
    if (HasFatalFailure()) return;
    root.add_stub("top", 0, top_output(c.vsz, c.cpu, c.command));
    e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[]}]})", &sim);
    if (HasFatalFailure()) return;
    auto env = e2e::faketime_env(c.clock);
    env["ORVANTIK_TEST_MX_WATCHDOG_PASSES"] = "10";
    ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {}, e2e::mx_env(env)));
    auto tops = [&] {
        const auto cmds = root.commands();
        return std::count(cmds.begin(), cmds.end(), "top -b -n 1");
    };
    if (c.restarts) {
        ASSERT_TRUE(e2e::wait_until([&] { return !proc.running(); }, std::chrono::seconds(60)))
            << proc.output().substr(0, 3000);
        const int status = proc.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        // Three checks in a row leave it running.
        ASSERT_TRUE(e2e::wait_until([&] { return tops() >= 3; }, std::chrono::seconds(60)))
            << proc.output().substr(0, 3000);
        EXPECT_TRUE(proc.running());
    }
    if (*c.log) {
        EXPECT_TRUE(e2e::wait_until([&] { return root.read_file("/tmp/system.log").find(c.log) != std::string::npos; },
                                    std::chrono::seconds(20)))
            << root.read_file("/tmp/system.log");
    }
    if (!c.restarts) {
        EXPECT_EQ(root.read_file("/tmp/system.log").find("restart 00:00"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MxWatchdog,
    ::testing::Values(
        WatchdogCase{"MemoryAtMidnight", "2026-12-27 00:00:00", "45%", "2%", "/bin/ORVANTIK-MX",
                     "GW vsz:45,restart 00:00 !", true},
        // Three digits: the whole number counts, not its first two characters.
        WatchdogCase{"MemoryOver99AtMidnight", "2026-12-27 00:00:00", "125%", "2%", "/bin/ORVANTIK-MX",
                     "GW vsz:125,restart 00:00 !", true},
        WatchdogCase{"CpuAtMidnight", "2026-12-27 00:00:00", "10%", "95%", "/bin/ORVANTIK-MX",
                     "GW cpu:95,restart 00:00 !", true},
        WatchdogCase{"MemoryAtOneMinutePast", "2026-12-27 00:01:00", "45%", "2%", "/bin/ORVANTIK-MX", "GW vsz:45!",
                     false},
        WatchdogCase{"BelowTheLimits", "2026-12-27 00:00:00", "40%", "90%", "/bin/ORVANTIK-MX", "", false},
        // Another program's line, however large, is not the gateway's.
        WatchdogCase{"OtherProgram", "2026-12-27 00:00:00", "90%", "99%", "/bin/OTHER", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
