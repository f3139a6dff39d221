// ORVANTIK-MX ignores SIGPIPE from its start, before any network service: a client that hangs up
// while the program writes to it costs that write, not the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

// The process's ignored-signal mask from /proc/<pid>/status.
unsigned long long ignored_signals(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST(MxSignals, SigpipeIsIgnoredOnceTheNetworkServicesRun) {
    ASSERT_FALSE(e2e::mx_binary().empty());
    ASSERT_TRUE(e2e::brlan_setup("02:11:22:33:44:5b"));
    e2e::Root root;
    root.add_stub("/etc/init.d/brisvelScript");
    root.mkdir("/tmp");
    root.mkdir("/usr");
    e2e::Process mx;
    ASSERT_TRUE(mx.start(root, e2e::mx_binary(), {}, {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}}));
    ASSERT_TRUE(e2e::wait_until(
        [&] { return mx.output().find("network services init success") != std::string::npos; },
        std::chrono::seconds(60)))
        << mx.output();
    EXPECT_NE(ignored_signals(mx.pid()) & (1ull << (SIGPIPE - 1)), 0u);
    mx.stop();
    std::system("ip link del br-lan >/dev/null 2>&1");
}

TEST(MxSignals, SigpipeIsIgnoredBeforeTheNetworkIsUp) {
    ASSERT_FALSE(e2e::mx_binary().empty());
    // No br-lan: the network services wait for an address that never comes.
    std::system("ip link del br-lan >/dev/null 2>&1");
    e2e::Root root;
    root.add_stub("/etc/init.d/brisvelScript");
    root.mkdir("/tmp");
    root.mkdir("/usr");
    e2e::Process mx;
    ASSERT_TRUE(mx.start(root, e2e::mx_binary(), {}, {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}}));
    ASSERT_TRUE(e2e::wait_until([&] { return mx.output().find("sda status:") != std::string::npos; },
                                std::chrono::seconds(60)))
        << mx.output();
    EXPECT_NE(ignored_signals(mx.pid()) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(mx.output().find("network services init success"), std::string::npos);
    mx.stop();
}

}  // namespace
