// The demo scripts as a user runs them: started, then Ctrl-C. Every process the demo started
// (simulator, gateway, the log pipelines, the walkthrough's clients) must end with it, and the
// walkthrough must show what it says.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_run.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

using e2e::slurp_file;

// Processes whose command line or environment names dir.
std::vector<std::string> processes_naming(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = slurp_file("/proc/" + pid + "/cmdline");
        std::string env = slurp_file("/proc/" + pid + "/environ");
        if (cmd.find(dir) != std::string::npos || env.find(dir) != std::string::npos) {
            for (char& c : cmd)
                if (c == '\0') c = ' ';
            out.push_back(pid + ": " + cmd);
        }
    }
    closedir(d);
    return out;
}

struct Demo {
    const char* script;
    const char* gateway;  // its program name, as it appears in the process list
    const char* helper;   // another process it starts
};
void PrintTo(const Demo& d, std::ostream* os) { *os << d.script; }

std::string listed(const std::vector<std::string>& v) {
    std::string all;
    for (const auto& p : v) all += p + "\n";
    return all;
}

class DemoScript : public ::testing::TestWithParam<Demo> {};

TEST_P(DemoScript, CtrlCEndsEveryProcessItStarted) {
    e2e::DemoRun demo(GetParam().script, true);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.says("demo: MQTT broker", 120s)) << demo.output();
    const std::string root = demo.root();
    ASSERT_FALSE(root.empty());
    // Everything is up: the gateway and what runs beside it name the root.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const std::string all = listed(processes_naming(root));
            return all.find(GetParam().gateway) != std::string::npos && all.find(GetParam().helper) != std::string::npos;
        },
        60s))
        << demo.output();

    EXPECT_TRUE(demo.interrupt()) << demo.output();
    EXPECT_TRUE(e2e::wait_until([&] { return processes_naming(root).empty(); }, 30s)) << listed(processes_naming(root));
}

INSTANTIATE_TEST_SUITE_P(Demos, DemoScript,
                         ::testing::Values(Demo{"demo-inside", "ORVANTIK-QUATT", "tail -n +1 -F"},
                                           Demo{"demo-mx-inside", "ORVANTIK-MX", "orvantik-sim"}),
                         [](const auto& param_info) { return param_info.index == 0 ? std::string("Quatt") : std::string("Mx"); });

// The four-bus walkthrough shows what it says: the colour wash is on before it is coloured, and
// the sensor rule and the panel key it sets up act on the lamps when the simulator plays their
// events, in the [report] lines and in the view.
TEST(DemoWalkthrough, ShowsTheLightsItSwitchesAndTheInputsItTriggers) {
    e2e::DemoRun demo("demo-inside", false);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.says("demo: walkthrough done", 300s)) << demo.output();
    const std::string out = demo.output(), root = demo.root();
    const size_t on = out.find("[report] channel 2 address 2 (0103 colour (RGB)): on"),
                 blue = out.find("[report] channel 2 address 2 (0103 colour (RGB)): colour 00F003E803E8");
    EXPECT_NE(on, std::string::npos) << out;
    EXPECT_NE(blue, std::string::npos) << out;
    EXPECT_LT(on, blue) << out;
    for (const char* line : {"[reply] {\"cmd\":\"addGroupRes\",\"msgId\":\"8\"",
                             "[reply] {\"cmd\":\"addSensorObjRes\"",
                             "[report] channel 1 address 6 (0201 motion sensor): occupied",
                             "[report] channel 1 address 0 (0101 dimmable light): level 80.0 %",
                             "[report] channel 1 address 1 (0101 dimmable light): level 80.0 %",
                             "[reply] {\"cmd\":\"addSceneRes\",\"msgId\":\"10\"",
                             "[reply] {\"cmd\":\"addPanelObjRes\"",
                             "[report] channel 0 address 5 (0304 push-button panel): key 1 short press",
                             "[report] channel 0 address 3 (0102 colour temperature): level 60.0 %",
                             "[report] channel 0 address 4 (0102 colour temperature): 4000 K"})
        EXPECT_TRUE(demo.says(line, 30s)) << line << "\n" << demo.output();  // a report may come late
    EXPECT_EQ(out.find("demo: no reply"), std::string::npos) << out;
    // The printed control line names a device of the bus.
    EXPECT_NE(out.find("echo 'event 1 6 0 3 0 1' > " + root + "/sim.ctl"), std::string::npos) << out;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const std::string view = slurp_file(root + "/view.html");
            return view.find("office occupancy sensor (occupancy): last event instance 0, type 3, event 0 1") !=
                       std::string::npos &&
                   view.find("reception push-button panel (push button, push button, push button, push button): "
                             "last event instance 0, type 1, event 0 2") != std::string::npos;
        },
        10s))
        << slurp_file(root + "/view.html");
    EXPECT_TRUE(demo.interrupt()) << demo.output();
}

}  // namespace
