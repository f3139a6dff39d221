// The board periphery of the real four-bus ORVANTIK-QUATT against the simulated MCU and the
// board stand-ins under its root: the radio channel commands and their store across a restart,
// the factory reset that clears every wired channel, the bus monitor and the real-time clock
// commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";

class BoardPeriphery : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        root.write_file("/dev/rtc1", "2026-01-01 00:00:00\nbattery=287\nid=5344333037380001\n");
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        o.monitor = root.path("/dev/ttyS7");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(
            R"({"buses":[{"channel":0,"gear":[{"short":1}]},{"channel":1,"gear":[{"short":2}]},
                         {"channel":2,"gear":[]},{"channel":3,"gear":[{"short":3}]}]})",
            &err))
            << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start_gateway();
    }
    void TearDown() override {
        app.reset();
        gw.stop();
        sim->stop();
    }
    void start_gateway() {
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"}, {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_LOOP_SLEEP_US", "200"}}));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s));
        app = std::make_unique<e2e::PahoClient>("e2e-periphery", kSn);
        ASSERT_EQ(app->connect_with(nullptr, nullptr), 0);
        ASSERT_EQ(app->subscribe_replies(), 0);
    }
    std::string ask(const std::string& request, const std::string& cmd) {
        return app->request(request, "\"cmd\":\t\"" + cmd + "\"", 5000);
    }
    std::string gw_log() const { return root.read_file("/DALI/log/gateway.log"); }
    bool gw_logged(const std::string& part, std::chrono::milliseconds t = 20s) {
        return e2e::wait_until([&] { return gw_log().find(part) != std::string::npos; }, t);
    }
    // Waits for a message on the reply topic holding every part; "" when none came.
    std::string await_message(const std::vector<std::string>& parts, std::chrono::milliseconds t = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string m = app->receive(200);
            bool all = !m.empty();
            for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
            if (all) return m;
        }
        return "";
    }
    // Makes the gateway send one frame to the MCU: identify gear 2 of channel 1.
    void identify() {
        ASSERT_TRUE(app->publish(R"({"cmd":"identifyDev","gwSn":")" + kSn +
                                 R"(","data":{"devType":"0101","channel":1,"address":2}})"));
    }
    std::string rf_list(const std::string& msgId) {
        return "{\n\t\"cmd\":\t\"getRfChannelRes\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn +
               "\",\n\t\"data\":\t" + (msgId == "g0" ? "[]" : msgId == "g1" ? "[7, 9]" : "[7]") + "\n}";
    }
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<e2e::PahoClient> app;
};

std::string ack(const std::string& cmd, const std::string& msgIdMember) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\"," + msgIdMember + "\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\ttrue\n}";
}

}  // namespace

TEST_F(BoardPeriphery, RadioChannelsAreListedStoredAndSurviveARestart) {
    EXPECT_EQ(ask(R"({"cmd":"getRfChannel","msgId":"g0"})", "getRfChannelRes"), rf_list("g0"));
    // Wired channels, numbers out of range and non-numbers are not radio channels.
    EXPECT_EQ(ask(R"({"cmd":"setRfChannel","msgId":"s","data":[7,9,7,2,"x",70000,-1]})", "setRfChannelRes"),
              ack("setRfChannelRes", "\n\t\"msgId\":\t\"s\","));
    EXPECT_EQ(ask(R"({"cmd":"getRfChannel","msgId":"g1"})", "getRfChannelRes"), rf_list("g1"));
    EXPECT_EQ(ask(R"({"cmd":"deleteRfChannel","data":[9,11]})", "deleteRfChannelRes"), ack("deleteRfChannelRes", ""));
    // A request without an array changes nothing and gets the same answer.
    EXPECT_EQ(ask(R"({"cmd":"setRfChannel","data":8})", "setRfChannelRes"), ack("setRfChannelRes", ""));
    app.reset();
    gw.stop();
    start_gateway();
    EXPECT_EQ(ask(R"({"cmd":"getRfChannel","msgId":"g2"})", "getRfChannelRes"), rf_list("g2"));
}

TEST_F(BoardPeriphery, IdentifyAnswersOnlyForThisGateway) {
    EXPECT_EQ(ask(R"({"cmd":"identifyDev","msgId":"i","gwSn":"FFFFFFFFFFFF","data":{"devType":"0101","channel":0,"address":1}})",
                  "identifyDevRes"),
              "");
    EXPECT_EQ(ask(R"({"cmd":"identifyDev","gwSn":")" + kSn + R"(","data":{"devType":"01G1","channel":0,"address":1}})",
                  "identifyDevRes"),
              "");
    const size_t before = sim->count(">> A3 3A 1F 02 00 06 00 01 05 25 05 25");
    EXPECT_EQ(ask(R"({"cmd":"identifyDev","msgId":"i","gwSn":")" + kSn + R"(","data":{"devType":"0101","channel":1,"address":2}})",
                  "identifyDevRes"),
              ack("identifyDevRes", "\n\t\"msgId\":\t\"i\","));
    ASSERT_TRUE(e2e::wait_until([&] { return sim->count(">> A3 3A 1F 02 00 06 00 01 05 25 05 25") > before; }, 5000ms))
        << gw.output();
}

TEST_F(BoardPeriphery, FactoryResetWithDeviceResetClearsEveryWiredChannel) {
    ASSERT_EQ(ask(R"({"cmd":"setRfChannel","data":[7]})", "setRfChannelRes"), ack("setRfChannelRes", ""));
    ASSERT_NE(ask(R"({"cmd":"resetGateway","msgId":"f","deviceReset":true})", "resetGatewayRes"), "");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            auto cmds = root.commands();
            return !cmds.empty() && cmds.back() == "reboot";
        },
        120000ms))
        << gw.output();
    char frame[64];
    for (int ch = 0; ch < 4; ++ch) {
        for (int kind = 1; kind <= 2; ++kind) {
            snprintf(frame, sizeof frame, ">> A7 7A 50 %02X 00 05 00 %02X 01 00 01", kind, ch);
            EXPECT_EQ(sim->count(frame), 1u) << frame;
        }
    }
    // The radio channel has no bus to reset, and keeps its row: channel.db survives the reset.
    snprintf(frame, sizeof frame, ">> A7 7A 50 01 00 05 00 07");
    EXPECT_EQ(sim->count(frame), 0u);
    EXPECT_TRUE(root.exists("/DALI/channel.db"));
}

TEST_F(BoardPeriphery, ClockCommandsSetAndReadTheClockChip) {
    auto answer = [&](const std::string& cmd, const std::string& rest) {
        return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"c\"," + rest + "\n}";
    };
    EXPECT_EQ(ask(R"({"cmd":"rtcReadId","msgId":"c"})", "rtcReadIdRes"),
              answer("rtcReadIdRes", "\n\t\"data\":\t\"53-44-33-30-37-38-00-01\",\n\t\"ack\":\ttrue"));
    EXPECT_EQ(ask(R"({"cmd":"readRtcBatVol","msgId":"c"})", "readRtcBatVolRes"),
              answer("readRtcBatVolRes", "\n\t\"data\":\t\"2.87v\",\n\t\"ack\":\ttrue"));
    const size_t seen = root.commands().size();
    EXPECT_EQ(ask(R"({"cmd":"setRtcTime","msgId":"c","data":"2026-03-04 05:06:07"})", "setRtcTimeRes"),
              answer("setRtcTimeRes", "\n\t\"ack\":\ttrue"));
    auto cmds = root.commands();
    ASSERT_GT(cmds.size(), seen);
    EXPECT_EQ(cmds[seen], "date -s 2026-03-04 05:06:07");
    // The chip keeps UTC; read back it comes in local time again, and sets the system time.
    EXPECT_NE(root.read_file("/dev/rtc1").find("\nbattery=287\n"), std::string::npos);
    EXPECT_EQ(ask(R"({"cmd":"readRtcTime","msgId":"c"})", "readRtcTimeRes"),
              answer("readRtcTimeRes", "\n\t\"data\":\t\"2026-03-04 05:06:07\",\n\t\"ack\":\ttrue"));
    EXPECT_EQ(root.commands().back().rfind("date -u -s @", 0), 0u);
    // A malformed time is answered and changes nothing; a "data" that is no text gets no reply.
    const std::string chip = root.read_file("/dev/rtc1");
    EXPECT_EQ(ask(R"({"cmd":"setRtcTime","msgId":"c","data":"2026-02-30 05:06:07"})", "setRtcTimeRes"),
              answer("setRtcTimeRes", "\n\t\"ack\":\ttrue"));
    EXPECT_EQ(ask(R"({"cmd":"setRtcTime","msgId":"c","data":20260304})", "setRtcTimeRes"), "");
    EXPECT_EQ(root.read_file("/dev/rtc1"), chip);
    // Without the chip every read is answered "ack" false, without "data".
    root.write_file("/dev/rtc1", "");
    EXPECT_EQ(ask(R"({"cmd":"readRtcTime","msgId":"c"})", "readRtcTimeRes"),
              answer("readRtcTimeRes", "\n\t\"ack\":\tfalse"));
    EXPECT_EQ(ask(R"({"cmd":"rtcReadId","msgId":"c"})", "rtcReadIdRes"), answer("rtcReadIdRes", "\n\t\"ack\":\tfalse"));
}

TEST_F(BoardPeriphery, BusMonitorPublishesTheFramesTheGatewaySent) {
    ASSERT_TRUE(gw_logged("UART7 monitor transport ready baud:1500000 format:8N1 flow:0")) << gw_log();
    const std::string frame = "#DALI16 >> A3 3A 1F 02 00 06 00 01 05 25 05 25";
    identify();
    const std::string m = await_message({"\"DaliMonitor\"", frame});
    ASSERT_NE(m, "") << gw.output();
    EXPECT_EQ(m.rfind("{\"gwSn\":\"" + kSn + "\",\"cmd\":\"DaliMonitor\",\"data\":{\"information\":\"" + frame, 0),
              0u)
        << m;
    EXPECT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/DALI/log/DALI16_Monitor.log").find("[m]:" + frame) != std::string::npos; }, 10s));

    // Garbage, a record split over two writes, an oversized one and a line end in the middle.
    sim->monitor_send(std::string("\xff\x00junk#cut\r\n#", 12) + std::string(1200, 'x') + "#sp");
    sim->monitor_send("lit| 42ms\r\n");
    EXPECT_NE(await_message({"\"information\":\"#split| 42ms\""}), "");
    EXPECT_EQ(app->receive(300).find("#cut"), std::string::npos);

    // A hang-up is recovered without a restart.
    sim->monitor_hangup();
    ASSERT_TRUE(gw_logged("UART7 transport fault reason:")) << gw_log();
    ASSERT_TRUE(sim->monitor_replug());
    ASSERT_TRUE(gw_logged("UART7 monitor transport recovered baud:1500000 format:8N1 flow:0")) << gw_log();
    identify();
    EXPECT_NE(await_message({"\"DaliMonitor\"", frame}), "");
    EXPECT_TRUE(gw.running());
}
