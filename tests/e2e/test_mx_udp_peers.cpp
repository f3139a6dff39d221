// Gateway-to-gateway frames on the real ORVANTIK-MX (br-lan in this test's own namespace, the
// simulated single-bus MCU behind it), with the UDP test client in the part of a peer gateway
// (serial 00AA00BB00CC): the peer's panel key switches a lamp here, a status question about a
// lamp here is answered with its level, and the peer's reset notice clears what this gateway
// kept of its panels. Frames naming this gateway as their sender, or claiming a bus origin, do
// nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

const std::string kPeer = "00AA00BB00CC";
const std::string kClientAddr = "192.0.2.20";

std::vector<std::string> frame(const std::string& json, const std::string& extra = "", int wait_ms = 300) {
    std::string cmd = std::string(ORV_UDP_CLIENT_BIN) + " -b " + kClientAddr + " -w " + std::to_string(wait_ms) +
                      " -frame " + extra + " -send '" + json + "'";
    return e2e::lines_of(e2e::run(cmd).out);
}

std::string panel_event(const std::string& sn, int type) {
    return R"({"gwSn":")" + sn + R"(","cmd":"devStatus","data":[{"devType":"0304","channel":0,"address":6,"udpDpid":255,"type":)" +
           std::to_string(type) + R"(,"property":{"keyNo":1,"dpid":1}}]})";
}

class MxUdpPeers : public MxLightingE2E {
protected:
    void SetUp() override {
        MxLightingE2E::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(e2e::sh("ip addr add " + kClientAddr + "/24 dev br-lan"));
    }
    // The peer's panel: its key 1 switches lamp 2 here on.
    void peer_panel() {
        const std::string r = reply_to(R"({"cmd":"addPanelObj","msgId":"a1","type":2,"devType":"0304","channel":0,"address":6,"gwSn":")" +
                                       kPeer + R"(","data":{"dpid":1,"keyNo":1,"mode":1,"outObj":[{"devType":"0101","channel":0,
                       "address":2,"gwSnObj":")" + kSn + R"(","property":[{"dpid":20,"value":true}]}]}})");
        ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    }
    int panel_rows() { return query_int(root.path("/panel.db"), "select count(*) from panelTable where gwSn='" + kPeer + "'"); }
};

TEST_F(MxUdpPeers, PeerPanelKeySwitchesALampHereAndItsResetForgetsThePanel) {
    peer_panel();
    frame(panel_event(kSn, 4));    // this gateway's own name
    frame(panel_event(kPeer, 1));  // a bus origin claimed by a peer
    EXPECT_FALSE(e2e::wait_until([&] { return level(2) > 0; }, 1500ms));
    frame(panel_event(kPeer, 4));
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) > 0; }, 10s));
    EXPECT_EQ(level(0), 0);

    ASSERT_GT(panel_rows(), 0);
    frame(R"({"gwSn":")" + kSn + R"(","cmd":"resetGateway"})");
    EXPECT_FALSE(e2e::wait_until([&] { return panel_rows() == 0; }, 1000ms));
    frame(R"({"gwSn":")" + kPeer + R"(","cmd":"resetGateway"})");
    EXPECT_TRUE(e2e::wait_until([&] { return panel_rows() == 0; }, 10s));
}

// The items of a frame are read as the four-channel gateway reads them: a six-digit "devType"
// names the type by its first four digits, and an item takes what it leaves out from the item
// before it.
TEST_F(MxUdpPeers, PeerPanelKeyWithASixDigitTypeSwitchesTheLamp) {
    peer_panel();
    frame(R"({"gwSn":")" + kPeer + R"(","cmd":"devStatus","data":[{"devType":"030400","channel":0,"address":6,)"
          R"("udpDpid":255,"type":4,"property":{"keyNo":1,"dpid":1}}]})");
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) > 0; }, 10s));
    EXPECT_EQ(level(0), 0);
}

TEST_F(MxUdpPeers, PeerPanelItemTakesTheMembersItLeavesOutFromThePreviousItem) {
    peer_panel();
    frame(R"({"gwSn":")" + kPeer + R"(","cmd":"devStatus","data":[{"devType":"0304","channel":0,"address":6,)"
          R"("udpDpid":255,"type":4,"property":{"keyNo":9,"dpid":1}},{"property":{"keyNo":1,"dpid":1}}]})");
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) > 0; }, 10s));
    EXPECT_EQ(level(0), 0);
}

// A flood of 10,000 datagrams does not make the gateway deaf: a peer's panel key sent a second
// after it is acted on within a few seconds, not after the backlog (20 ms each) is worked off.
TEST_F(MxUdpPeers, APeerEventSoonAfterAFloodIsActedOn) {
    peer_panel();
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    in_addr local{};
    ASSERT_EQ(inet_pton(AF_INET, kClientAddr.c_str(), &local), 1);
    setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    const std::string junk = R"({"cmd":"noise","gwSn":")" + kPeer + R"("})";
    int sent = 0;
    for (int i = 0; i < 10000; ++i)
        if (sendto(tx, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    close(tx);
    ASSERT_GT(sent, 5000);
    std::this_thread::sleep_for(1s);  // the scenario: the real event comes a second after the burst
    const auto t0 = std::chrono::steady_clock::now();
    frame(panel_event(kPeer, 4), "", 0);
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) > 0; }, 8s));
    std::cout << "acted on after " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0).count() << " ms\n";
}

TEST_F(MxUdpPeers, StatusQuestionIsAnsweredWithTheLampsLevel) {
    const std::string ask = R"({"FromSn":")" + kPeer + R"(","gwSn":")" + kSn +
                            R"(","cmd":"readDev","data":{"devType":257,"channel":0,"address":2}})";
    auto lines = frame(ask, "-n 1", 5000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(frame={"gwSn":")" + kPeer + R"(","cmd":"readDevRes","data":{"devType":257,"channel":0,"address":2,"property":[{"dpid":20,"value":0},{"dpid":22,"value":)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(R"("FromSn":")" + kSn + "\""), std::string::npos) << lines[0];
    EXPECT_TRUE(frame(R"({"FromSn":")" + kPeer + R"(","gwSn":"00FF00FF00FF","cmd":"readDev","data":{"devType":257}})", "-n 1",
                      1000)
                    .empty());
}

// Plain management commands while encryption is off: the project assignment with the gateway
// type; another serial number is ignored.
TEST_F(MxUdpPeers, ProjectAssignment) {
    auto send = [&](const std::string& json, int wait) {
        std::string cmd = std::string(ORV_UDP_CLIENT_BIN) + " -b " + kClientAddr + " -n 1 -w " + std::to_string(wait) +
                          " -send '" + json + "'";
        return e2e::run(cmd).out;
    };
    EXPECT_EQ(send(R"({"cmd":"addGwToProject","gwSn":"00FF00FF00FF","projUuid":"x"})", 1000), "");
    EXPECT_EQ(send(R"({"cmd":"addGwToProject","gwSn":")" + kSn + R"(","projUuid":"proj-9","gatayType":"T1"})", 5000),
              R"(reply={"cmd":"addGwToProjectRes","gwSn":")" + kSn + R"(","ack":true})" "\n");
}

}  // namespace
