// The demo scripts as a user runs them: started, then Ctrl-C. Every process the demo started
// (simulator, gateway, the log pipelines, the walkthrough's clients) must end with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Processes whose command line or environment names dir.
std::vector<std::string> processes_naming(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = slurp("/proc/" + pid + "/cmdline");
        std::string env = slurp("/proc/" + pid + "/environ");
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

class DemoScript : public ::testing::TestWithParam<Demo> {};

TEST_P(DemoScript, CtrlCEndsEveryProcessItStarted) {
    const std::string bin = e2e::quatt_binary().substr(0, e2e::quatt_binary().rfind('/'));
    char tmpl[] = "/tmp/orv-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string out_path = std::string(tmpl) + "/out";
    // As scripts/demo starts it, in a session of its own so the interrupt goes to its whole
    // process group, as a terminal's Ctrl-C does.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        setenv("ORV_DEMO_BIN", bin.c_str(), 1);
        setenv("ORVANTIK_DEMO_QUIET", "1", 1);
        FILE* f = freopen(out_path.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        const std::string script = e2e::source_dir() + "/scripts/" + GetParam().script;
        execlp("unshare", "unshare", "-rn", "--pid", "--fork", "--kill-child", "--", script.c_str(),
               e2e::source_dir().c_str(), nullptr);
        _exit(127);
    }
    std::string root;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const std::string out = slurp(out_path);
            const size_t at = out.find("demo: root ");
            if (root.empty() && at != std::string::npos) {
                const size_t from = at + 11, end = out.find_first_of(" \n", from);
                if (end != std::string::npos) root = out.substr(from, end - from);
            }
            return out.find("demo: MQTT broker") != std::string::npos;
        },
        120s))
        << slurp(out_path);
    ASSERT_FALSE(root.empty());
    // Everything is up: the gateway and what runs beside it name the root.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            std::string all;
            for (const auto& p : processes_naming(root)) all += p + "\n";
            return all.find(GetParam().gateway) != std::string::npos && all.find(GetParam().helper) != std::string::npos;
        },
        60s))
        << slurp(out_path);

    ASSERT_EQ(kill(-pid, SIGINT), 0);
    int status = 0;
    bool ended = e2e::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) kill(-pid, SIGKILL);
    EXPECT_TRUE(ended) << slurp(out_path);
    EXPECT_TRUE(e2e::wait_until([&] { return processes_naming(root).empty(); }, 30s)) << [&] {
        std::string all;
        for (const auto& p : processes_naming(root)) all += p + "\n";
        return all;
    }();
    std::string rm = "rm -rf '" + std::string(tmpl) + "' '" + root + "' '" + root + "-stubs'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Demos, DemoScript,
                         ::testing::Values(Demo{"demo-inside", "ORVANTIK-QUATT", "tail -n +1 -F"},
                                           Demo{"demo-mx-inside", "ORVANTIK-MX", "orvantik-sim"}),
                         [](const auto& param_info) { return param_info.index == 0 ? std::string("Quatt") : std::string("Mx"); });

}  // namespace
