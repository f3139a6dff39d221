// The real ORVANTIK-QUATT started under an empty root in this test's namespace, which has a
// default route through eth0: the network check reads the kernel's own route table, so the
// first check finds the network ready and the broker starts without the ten-attempt network wait
// (a board's pace: no shortened retry knob here). No route file is written under the root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

TEST(Network, EmptyRootStartsTheBrokerAtTheFirstNetworkCheck) {
    e2e::Root root;
    ASSERT_FALSE(root.exists("/proc"));
    e2e::Process gw;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary()));
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 60s)) << gw.output();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("broker listening %lld ms after the start\n", static_cast<long long>(ms.count()));

    // The first check already found the network ready: no "not ready" line came before it, and
    // the start-up did not fall back to "network pending".
    ASSERT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/DALI/log/gateway.log").find("Network ready interface:eth0") != std::string::npos; },
        20s))
        << root.read_file("/DALI/log/gateway.log");
    const std::string log = root.read_file("/DALI/log/gateway.log");
    const size_t ready = log.find("Network ready interface:eth0 ip:192.0.2.10 mask:255.255.255.0 gateway:192.0.2.1 ");
    EXPECT_NE(ready, std::string::npos) << log;
    EXPECT_EQ(log.find("Network not ready"), std::string::npos) << log;
    EXPECT_EQ(gw.output().find("Network startup pending"), std::string::npos) << gw.output();
    gw.stop();
}

}  // namespace
