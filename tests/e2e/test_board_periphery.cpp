// The board periphery of the real four-bus ORVANTIK-QUATT against the simulated MCU and the
// board stand-ins under its root: the radio channel commands and their store across a restart,
// the factory reset that clears every wired channel, the bus monitor and the real-time clock
// commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "paho_client.h"
#include "quatt_board_test.h"
#include "sim/sim_mcu.h"
#include "sim_gear.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";

class BoardPeriphery : public e2e::QuattBoardTest {
protected:
    void SetUp() override {
        prepare_root();
        root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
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
        // The RS-485 lines are ptys, the CAN bus a stand-in socket the gateway connects to.
        for (int i = 0; i < 2; ++i) {
            rs485[i] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(rs485[i], 0);
            ASSERT_EQ(grantpt(rs485[i]), 0);
            ASSERT_EQ(unlockpt(rs485[i]), 0);
            ASSERT_EQ(symlink(ptsname(rs485[i]), root.path(i ? "/dev/ttyS4" : "/dev/ttyS3").c_str()), 0);
        }
        can_bus = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string can_path = root.path("/dev/can0");
        ASSERT_LT(can_path.size(), sizeof a.sun_path);
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", can_path.c_str());
        ASSERT_EQ(bind(can_bus, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(can_bus, 4), 0);
        start_gateway();
    }
    void TearDown() override {
        QuattBoardTest::TearDown();
        for (int fd : {rs485[0], rs485[1], can_bus, can_peer})
            if (fd >= 0) close(fd);
    }
    // The gateway's end of the CAN stand-in, once it has connected.
    bool can_connected() {
        if (can_peer >= 0) return true;
        pollfd p{can_bus, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        can_peer = accept4(can_bus, nullptr, nullptr, SOCK_CLOEXEC);
        return can_peer >= 0;
    }
    // What arrives on a line within ms ("" none).
    static std::string read_line_bytes(int fd, int ms) {
        std::string got;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            char b[256];
            ssize_t n = read(fd, b, sizeof b);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
            ms = 200;
        }
        return got;
    }
    uint8_t level(uint8_t channel, uint8_t sa) { return e2e::level_of(*sim, channel, sa); }
    int rs485[2] = {-1, -1};
    int can_bus = -1, can_peer = -1;
    void start_gateway() { start_quatt("e2e-periphery", {{"ORVANTIK_TEST_LOOP_SLEEP_US", "200"}}); }
    // Waits for a message on the reply topic holding every part; "" when none came.
    std::string await_message(const std::vector<std::string>& parts, std::chrono::milliseconds t = 10s) {
        auto holds_all = [&](const std::string& m) {
            for (const auto& p : parts)
                if (m.find(p) == std::string::npos) return false;
            return true;
        };
        return app->next_matching(holds_all, static_cast<int>(t.count()));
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
    // Logged under the MQTT handler's switch, which is on by default.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return gw.output().find("invalid rtc time:2026-02-30 05:06:07") != std::string::npos; }, 10s));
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

TEST_F(BoardPeriphery, Rs485AndCanMessagesAreReportedAndSwitchLampsInTheControlFormat) {
    ASSERT_EQ(level(0, 1), 254);
    // Channel 0 is wired: deleting it as a radio channel leaves it to the board.
    EXPECT_EQ(ask(R"({"cmd":"deleteRfChannel","data":[0]})", "deleteRfChannelRes"), ack("deleteRfChannelRes", ""));
    // Port A: every device of channel 0 off (broadcast control); reported as hex.
    const std::string off0("\x00\x00\xFF\xFF\x00\x00\x14\x00", 8);
    ASSERT_EQ(write(rs485[0], off0.data(), off0.size()), 8);
    const std::string rep = await_message({"\"RS485Report\"", "0000FFFF00001400"});
    ASSERT_NE(rep, "") << gw.output();
    EXPECT_NE(rep.find("\"type\":\t\"RS485A\""), std::string::npos) << rep;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 1) == 0; }, 5000ms));
    // Port B: a message with a line end after it switches channel 1 off; the report has every byte.
    const std::string off1("\x00\x01\xFF\xFF\x00\x00\x14\x00\r\n", 10);
    ASSERT_EQ(write(rs485[1], off1.data(), off1.size()), 10);
    const std::string repB = await_message({"\"RS485Report\"", "0001FFFF000014000D0A"});
    EXPECT_NE(repB.find("\"type\":\t\"RS485B\""), std::string::npos) << repB;
    EXPECT_TRUE(e2e::wait_until([&] { return level(1, 2) == 0; }, 5000ms));
    // Port A: two messages in one write switch channels 0 and 1 on again.
    const std::string on01("\x00\x00\xFF\xFF\x00\x00\x14\x01\x00\x01\xFF\xFF\x00\x00\x14\x01", 16);
    ASSERT_EQ(write(rs485[0], on01.data(), on01.size()), 16);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 1) > 0 && level(1, 2) > 0; }, 5000ms));
    const uint8_t on1 = level(1, 2);

    // CAN: a frame of another identifier is ignored; one of 0x11 switches channel 3 off.
    ASSERT_TRUE(can_connected());
    can_frame other{};
    other.can_id = 0x12;
    other.can_dlc = 8;
    const uint8_t off3[8] = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x14, 0x00};
    std::memcpy(other.data, off3, 8);
    ASSERT_EQ(write(can_peer, &other, sizeof other), static_cast<ssize_t>(sizeof other));
    can_frame f = other;
    f.can_id = 0x11;
    f.data[1] = 0x03;
    ASSERT_EQ(write(can_peer, &f, sizeof f), static_cast<ssize_t>(sizeof f));
    const std::string canRep = await_message({"\"canReport\""});
    EXPECT_NE(canRep.find("\"data\":\t\"0003FFFF00001400\""), std::string::npos) << canRep;
    EXPECT_TRUE(e2e::wait_until([&] { return level(3, 3) == 0; }, 5000ms));
    EXPECT_EQ(level(1, 2), on1);  // the 0x12 frame did not touch channel 1

    // The test commands write to the ports; bad hex writes nothing.
    auto ack = [](const std::string& cmd) {
        return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"t\",\n\t\"ack\":\ttrue\n}";
    };
    EXPECT_EQ(ask(R"({"cmd":"RS485Test","msgId":"t","data":"ABC","type":"485A"})", "RS485TestRes"), ack("RS485TestRes"));
    EXPECT_EQ(ask(R"({"cmd":"RS485Test","msgId":"t","data":"A1G2","type":"485A"})", "RS485TestRes"), ack("RS485TestRes"));
    EXPECT_EQ(ask(R"({"cmd":"RS485Test","msgId":"t","data":"A1b2","type":"485A"})", "RS485TestRes"), ack("RS485TestRes"));
    EXPECT_EQ(read_line_bytes(rs485[0], 3000), std::string("\xA1\xB2", 2));
    EXPECT_EQ(ask(R"({"cmd":"RS485Test","msgId":"t","data":"0102","type":"B"})", "RS485TestRes"), ack("RS485TestRes"));
    EXPECT_EQ(read_line_bytes(rs485[1], 3000), std::string("\x01\x02", 2));
    EXPECT_EQ(ask(R"({"cmd":"canSend","msgId":"t","data":"0x12"})", "canSendRes"), ack("canSendRes"));
    EXPECT_EQ(ask(R"({"cmd":"canSend","msgId":"t","data":"0102030405060708090A"})", "canSendRes"), ack("canSendRes"));
    can_frame sent{};
    pollfd p{can_peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    ASSERT_EQ(read(can_peer, &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    EXPECT_EQ(sent.can_id, 0x11u);
    EXPECT_EQ(sent.can_dlc, 8);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(sent.data, want, 8), 0);
    EXPECT_EQ(poll(&p, 1, 300), 0);  // the bad one sent nothing
}
