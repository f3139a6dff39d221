// Fixture base of the board end-to-end tests: the real ORVANTIK-QUATT under its own root with the
// simulated MCU, started with quick test knobs, and a Paho client on its reply topic.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

namespace e2e {

class QuattBoardTest : public ::testing::Test {
protected:
    // The gateway's MAC (its serial number) and a plain-text UDP channel.
    void prepare_root() {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    }
    void TearDown() override {
        app.reset();
        gw.stop();
        if (sim) sim->stop();
    }
    // Starts the gateway with knobs beside the short log round and network retry, waits for its
    // broker and main loop, and connects client on the reply topic.
    void start_quatt(const char* client, const std::map<std::string, std::string>& knobs) {
        std::map<std::string, std::string> env{{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                                               {"ORVANTIK_TEST_NET_RETRY_US", "1000"}};
        env.insert(knobs.begin(), knobs.end());
        ASSERT_TRUE(gw.start(root, quatt_binary(), {}, env));
        ASSERT_TRUE(wait_until([] { return tcp_listening(1883); }, std::chrono::milliseconds(20000))) << gw.output();
        ASSERT_TRUE(wait_until([&] { return quatt_entered(root); }, std::chrono::seconds(30)));
        app = std::make_unique<PahoClient>(client, kTestSn);
        ASSERT_EQ(app->connect_with(nullptr, nullptr), 0);
        ASSERT_EQ(app->subscribe_replies(), 0);
    }
    std::string ask(const std::string& request, const std::string& cmd) {
        return app->request(request, "\"cmd\":\t\"" + cmd + "\"", ask_ms);
    }
    std::string gw_log() const { return root.read_file("/DALI/log/gateway.log"); }
    bool gw_logged(const std::string& part, std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return wait_until([&] { return gw_log().find(part) != std::string::npos; }, t);
    }
    Root root;
    Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<PahoClient> app;
    int ask_ms = 5000;  // how long ask waits for the reply
};

}  // namespace e2e
