// The radio module of the real four-bus ORVANTIK-QUATT against the simulated module on its
// ttyS5: a remote node's lamp is searched, switched and reported, the line survives noise,
// broken frames and a hang-up, and the listed radio node is served again after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "paho_client.h"
#include "quatt_board_test.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";
const char* kFinal = "\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"searchStatus\":\t1";

class RadioModule : public e2e::QuattBoardTest {
protected:
    void SetUp() override {
        prepare_root();
        root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        o.radio = root.path("/dev/ttyS5");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        // Node 7 (listed) has a dimmable lamp 3 and a colour-temperature lamp 4; node 9 is not listed.
        ASSERT_TRUE(sim->load_json(
            R"({"buses":[{"channel":0,"gear":[{"short":1}]}],
                "radio":[{"node":7,"gear":[{"short":3,"level":254},{"short":4,"type":8,"tc":250}]},
                         {"node":9,"gear":[{"short":1}]}]})",
            &err))
            << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        radio = sim->radio();
        ASSERT_NE(radio, nullptr);
        start_gateway();
    }
    void start_gateway() {
        start_quatt("e2e-radio",
                    {{"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}, {"ORVANTIK_TEST_POLL_WAIT_CALLS", poll_wait}});
    }
    // Every message on the reply topic until one holds all parts; "" when none came in time.
    std::string await_message(const std::vector<std::string>& parts, std::chrono::milliseconds t = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string m = app->receive(200);
            if (m.empty()) continue;
            seen += m + "\n";
            bool all = true;
            for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
            if (all) return m;
        }
        return "";
    }
    uint8_t lamp(uint16_t node, uint8_t sa) {
        uint8_t l = 0;
        radio->with_node(node, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
        return l;
    }
    void search_node7(const std::string& msgId) {
        ASSERT_TRUE(app->publish(R"({"cmd":"searchDev","msgId":")" + msgId +
                                 R"(","searchFlag":"busDevice","searchType":"gear","channel":[7]})"));
        ASSERT_NE(await_message({kFinal}, 60s), "") << seen << gw.output();
    }
    orvsim::RadioModule* radio = nullptr;
    std::string seen;  // messages await_message passed over
    std::string poll_wait = "1000000";  // presence rounds: none unless a test asks for them
};

TEST_F(RadioModule, ANodesLampIsSearchedSwitchedAndReported) {
    ASSERT_TRUE(gw_logged("RF module transport ready baud:38400 format:8N1 flow:0")) << gw.output();
    ASSERT_NE(ask(R"({"cmd":"setRfChannel","data":[7]})", "setRfChannelRes"), "");

    search_node7("s-1");
    // Both lamps of node 7, with the serials the node gave, in the channel report.
    EXPECT_NE(seen.find("\"channel\":\t7"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"devType\":\t\"0101\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"devType\":\t\"0102\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"devSn\":\t\"0000000000f50701\""), std::string::npos) << seen;
    EXPECT_EQ(radio->count("AT> AT+DstAddr=0x7"), 1u);

    // Switched off by a client: one radio level command to the node, the lamp goes dark.
    ASSERT_NE(ask(R"({"cmd":"writeDev","msgId":"off","data":[{"devType":"0101","channel":7,"address":3,)"
                  R"("property":[{"dpid":20,"value":false}]}]})",
                  "writeDevRes"),
              "");
    ASSERT_TRUE(e2e::wait_until([&] { return lamp(7, 3) == 0; }, 10s)) << gw.output();
    EXPECT_EQ(radio->count(">> A5 02 03 00 00 FF FF FF FF FF"), 1u);

    // Switched on at the node itself: the node's status answer becomes the lamp's report.
    radio->with_node(7, [](orvsim::DaliBus& b, uint64_t now) { b.forward(6, 200, now); });
    seen.clear();
    ASSERT_TRUE(radio->report_status(7, 3));
    // (The switch-off was reported "false" by the gateway itself; "true" can only come from the node.)
    EXPECT_NE(await_message({"\"devStatus\"", "\"channel\":7,\"address\":3", "\"dpid\":20", "\"value\":true"}), "")
        << seen;
}

TEST_F(RadioModule, NoiseBrokenFramesAndAHangUpAreRecoveredWithoutARestart) {
    ASSERT_NE(ask(R"({"cmd":"setRfChannel","data":[7]})", "setRfChannelRes"), "");
    search_node7("s-1");
    const std::string off = R"({"cmd":"writeDev","msgId":"off","data":[{"devType":"0101","channel":7,"address":3,)"
                            R"("property":[{"dpid":20,"value":false}]}]})";
    ASSERT_NE(ask(off, "writeDevRes"), "");
    ASSERT_TRUE(e2e::wait_until([&] { return lamp(7, 3) == 0 && radio->count("<< 5A 00 03 00") > 0; }, 10s));
    // A status "on" of lamp 3 after noise and cut short: it does not count.
    const std::vector<std::string> on = {"\"devStatus\"", "\"channel\":7,\"address\":3", "\"value\":true"};
    const std::vector<std::string> off_again = {"\"devStatus\"", "\"channel\":7,\"address\":3", "\"value\":false"};
    radio->send_raw({'O', 'K', '\r', '\n', 0x5A, 0x00, 0x03, 0x04}, "cut short");
    std::this_thread::sleep_for(300ms);  // the line goes quiet: the piece is dropped
    EXPECT_EQ(await_message(on, 1500ms), "") << seen;
    // A frame counts at its tenth byte: a stray byte right after it changes nothing.
    radio->send_raw({0x5A, 0x00, 0x03, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x77}, "a stray byte after");
    EXPECT_NE(await_message(on), "") << seen;
    // A frame split over two writes is one frame.
    radio->send_raw({0x5A, 0x00, 0x03, 0x00}, "split");
    radio->send_raw({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_NE(await_message(off_again), "") << seen;

    // The line hangs up and comes back: the node is switched to again and obeys.
    radio->hangup();
    ASSERT_TRUE(gw_logged("RF transport fault reason:")) << gw_log();
    ASSERT_TRUE(radio->replug());
    ASSERT_TRUE(gw_logged("RF transport recovered baud:38400 format:8N1 flow:0")) << gw_log();
    ASSERT_NE(ask(R"({"cmd":"writeDev","msgId":"on","data":[{"devType":"0101","channel":7,"address":3,)"
                  R"("property":[{"dpid":20,"value":true}]}]})",
                  "writeDevRes"),
              "");
    ASSERT_TRUE(e2e::wait_until([&] { return lamp(7, 3) != 0; }, 20s)) << gw.output();
    EXPECT_EQ(radio->count("AT> AT+DstAddr=0x7"), 2u);
    EXPECT_TRUE(gw.running());
}

TEST_F(RadioModule, AnUnlistedNodeChangesNothingAndTheListedOneIsServedAfterARestart) {
    // Node 9 is no radio channel of this gateway: its answers register nothing.
    ASSERT_TRUE(app->publish(R"({"cmd":"searchDev","msgId":"u","searchFlag":"busDevice","searchType":"gear","channel":[9]})"));
    ASSERT_NE(await_message({kFinal}, 60s), "") << seen;
    EXPECT_EQ(seen.find("\"searchStatus\":\t3"), std::string::npos) << seen;
    EXPECT_GE(radio->count("<< 5A A0 01"), 1u);  // the node did answer
    ASSERT_NE(ask(R"({"cmd":"setRfChannel","data":[7]})", "setRfChannelRes"), "");
    app.reset();
    gw.stop();
    start_gateway();
    EXPECT_NE(ask(R"({"cmd":"getRfChannel","msgId":"g"})", "getRfChannelRes").find("\"data\":\t[7]"), std::string::npos);
    // A search of both kinds: the node has no input devices, so the second stage ends at once.
    seen.clear();
    ASSERT_TRUE(app->publish(R"({"cmd":"searchDev","msgId":"s-2","searchFlag":"busDevice","channel":[7]})"));
    ASSERT_NE(await_message({kFinal}, 30s), "") << seen << gw.output();
    EXPECT_NE(seen.find("\"devSn\":\t\"0000000000f50701\""), std::string::npos) << seen;
}

TEST_F(RadioModule, ALampThatStopsAnsweringIsReportedOfflineAndBackOnline) {
    poll_wait = "10";
    app.reset();
    gw.stop();
    start_gateway();
    ASSERT_NE(ask(R"({"cmd":"setRfChannel","data":[7]})", "setRfChannelRes"), "");
    search_node7("s-1");
    // The presence rounds ask the node's lamps through the module.
    ASSERT_TRUE(radio->wait_for(
        [](const std::vector<orvsim::RadioLine>& l) {
            for (const auto& x : l)
                if (x.text.rfind("<< 5A 01 03 FF", 0) == 0) return true;
            return false;
        },
        30000))
        << gw.output();
    radio->with_node(7, [](orvsim::DaliBus& b, uint64_t) { b.find(3)->unplugged = true; });
    EXPECT_NE(await_message({"\"onlineStatus\"", "\"channel\":7,\"address\":3,\"status\":false"}, 60s), "")
        << seen;
    radio->with_node(7, [](orvsim::DaliBus& b, uint64_t) { b.find(3)->unplugged = false; });
    EXPECT_NE(await_message({"\"onlineStatus\"", "\"channel\":7,\"address\":3,\"status\":true"}, 60s), "")
        << seen;
    // Identify blinks a radio lamp with four level commands to its node.
    const size_t before = radio->count(">> A5 02 04 00 00");
    ASSERT_NE(ask(R"({"cmd":"identifyDev","msgId":"i","gwSn":")" + kSn +
                      R"(","data":{"devType":"0102","channel":7,"address":4}})",
                  "identifyDevRes"),
              "");
    EXPECT_TRUE(e2e::wait_until([&] { return radio->count(">> A5 02 04 00 00") == before + 4; }, 10s));
}

}  // namespace
