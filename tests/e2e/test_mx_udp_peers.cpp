// Gateway-to-gateway frames on the real ORVANTIK-MX (br-lan in this test's own namespace, the
// simulated single-bus MCU behind it), with the UDP test client in the part of a peer gateway
// (serial 00AA00BB00CC): the peer's panel key switches a lamp here, a status question about a
// lamp here is answered with its level, and the peer's reset notice clears what this gateway
// kept of its panels. Frames naming this gateway as their sender, or claiming a bus origin, do
// nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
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
