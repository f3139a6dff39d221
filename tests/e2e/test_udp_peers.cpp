// Gateway-to-gateway frames end to end: the real ORVANTIK-QUATT against the simulated MCU, and
// the UDP test client in the part of a peer gateway (serial 00AA00BB00CC) on this test's own
// network namespace. The peer's panel key recalls a scene here, the peer's occupancy sensor
// switches a group here, a status question about a lamp here is answered with its level, and
// the peer's reset notice clears what this gateway kept of its panels and sensors. Frames that
// name this gateway as their sender, or claim a bus origin, are not acted on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

const std::string kPeer = "00AA00BB00CC";
const std::string kClientAddr = "192.0.2.20";

// Runs the UDP test client with a message; the lines it printed ("frame=..." / "reply=...").
std::vector<std::string> udp_send(const std::string& json, const std::string& extra = "", int wait_ms = 300) {
    std::string cmd = std::string(ORV_UDP_CLIENT_BIN) + " -b " + kClientAddr + " -w " + std::to_string(wait_ms) +
                      " " + extra + " -send '" + json + "'";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[16384];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(l);
    }
    pclose(p);
    return out;
}

std::vector<std::string> frame(const std::string& json, int wait_ms = 300) { return udp_send(json, "-frame", wait_ms); }

// The peer's and this gateway's channel 0 inputs: a four-key panel (short address 5) and an
// occupancy sensor (7), as another gateway reports them.
std::string panel_event(const std::string& sn, int key, int type) {
    return R"({"gwSn":")" + sn + R"(","cmd":"devStatus","data":[{"devType":"0304","channel":0,"address":5,"udpDpid":255,"type":)" +
           std::to_string(type) + R"(,"property":{"keyNo":)" + std::to_string(key) + R"(,"dpid":1}}]})";
}
std::string motion_event(const std::string& sn, int dpid) {
    return R"({"gwSn":")" + sn + R"(","cmd":"devStatus","data":[{"devType":"0201","channel":0,"address":7,"property":{"dpid":)" +
           std::to_string(dpid) + R"(,"value":1}}]})";
}

class UdpPeers : public LightingE2E {
protected:
    UdpPeers() { gw_env["ORVANTIK_TEST_TIMER_PASS_US"] = "1000"; }
    void SetUp() override {
        LightingE2E::SetUp();
        // The peer's own address: the gateway drops datagrams from its own.
        sh("ip addr add " + kClientAddr + "/24 dev eth0");
    }
    void TearDown() override {
        sh("ip addr del " + kClientAddr + "/24 dev eth0");
        LightingE2E::TearDown();
    }
    // The peer's panel: key 2 recalls scene 40 here (gear 1).
    void peer_panel() {
        ASSERT_NE(reply_to(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":40,"name":"Evening",
            "data":{"objType":"device","device":[{"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":600}]}]}})"),
                  "");
        std::string r = reply_to(R"({"cmd":"addPanelObj","msgId":"k2","gwSn":")" + kPeer +
                                 R"(","devType":"0304","channel":0,"address":5,"type":3,"data":{"dpid":1,"keyNo":2,"mode":1,
            "outObj":[{"devType":"0501","channel":0,"address":40,"gwSnObj":")" + kSn + R"("}]}})");
        ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    }
    // The peer's occupancy sensor: occupancy turns group 300 (gear 0 and 2) here on at 80 %.
    void peer_sensor() {
        ASSERT_NE(reply_to(R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":300,"name":"Hall",
            "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})"),
                  "");
        const std::string id = R"("gwSn":")" + kPeer + R"(","devType":"0201","channel":0,"address":7)";
        std::string r = reply_to(R"({"cmd":"addSensorObj","msgId":"a-1",)" + id + R"(,
            "data":{"dpid":2,"luxRange":[0,0],
              "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["00:00-23:59"]}],
              "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":")" + kSn + R"(",
                            "property":[{"dpid":20,"value":true},{"dpid":22,"value":800}]}]},
            "mode":{"type":"ordinary","timeValue":0}})");
        ASSERT_NE(r.find("addSensorObjRes"), std::string::npos) << r;
    }
    int panel_rows() { return query_int(root.path("/DALI/panel.db"), "select count(*) from panelTable where gwSn='" + kPeer + "'"); }
    int sensor_rows() { return query_int(root.path("/DALI/sensor.db"), "select count(*) from tb_sensor where gwsn='" + kPeer + "'"); }
};

TEST_F(UdpPeers, PeerPanelKeyRecallsASceneHereButNotAnEchoOrABusClaim) {
    peer_panel();
    // Its own serial number as sender, or a bus origin (type 1) from a peer: nothing happens.
    frame(panel_event(kSn, 2, 4));
    frame(panel_event(kPeer, 2, 1));
    EXPECT_FALSE(e2e::wait_until([&] { return level(0, 1) > 0; }, 1500ms)) << transcript();
    frame(panel_event(kPeer, 2, 4));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 1) > 150 && level(0, 1) < 254; }, 10s)) << transcript();
    EXPECT_EQ(level(0, 0), 0);
}

TEST_F(UdpPeers, PeerOccupancySwitchesTheGroupHere) {
    peer_sensor();
    ASSERT_EQ(level(0, 0), 0);
    frame(motion_event(kSn, 2));  // an echo of this gateway's own frame
    EXPECT_FALSE(e2e::wait_until([&] { return level(0, 0) > 0; }, 1500ms)) << transcript();
    frame(motion_event(kPeer, 2));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0 && level(0, 2) == level(0, 0); }, 10s)) << transcript();
    EXPECT_EQ(level(0, 1), 0);  // not in the group
}

TEST_F(UdpPeers, StatusQuestionIsAnsweredWithTheLampsLevel) {
    ASSERT_TRUE(client.publish(R"({"cmd":"writeDev","msgId":"w","data":[{"devType":"0101","channel":0,"address":2,
        "property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]}]})"));
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 2) > 0; }, 10s)) << transcript();
    const std::string ask = R"({"FromSn":")" + kPeer + R"(","gwSn":")" + kSn +
                            R"(","cmd":"readDev","data":{"devType":257,"channel":0,"address":2}})";
    std::string answer;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            for (auto& l : udp_send(ask, "-frame -n 1", 2000))
                if (l.find("readDevRes") != std::string::npos && l.find("\"dpid\":22,\"value\":0") == std::string::npos)
                    answer = l;
            return !answer.empty();
        },
        20s));
    EXPECT_NE(answer.find(R"("gwSn":")" + kPeer + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("devType":257,"channel":0,"address":2)"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"dpid":20,"value":0})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"dpid":22,"value":)"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("FromSn":")" + kSn + "\""), std::string::npos) << answer;
    // A question for another gateway, or asked in this gateway's own name, is not answered.
    for (const std::string& q : {R"({"FromSn":")" + kPeer + R"(","gwSn":"00FF00FF00FF","cmd":"readDev","data":{"devType":257}})",
                                 R"({"FromSn":")" + kSn + R"(","gwSn":")" + kSn + R"(","cmd":"readDev","data":{"devType":257}})"})
        EXPECT_TRUE(udp_send(q, "-frame -n 1", 1000).empty()) << q;
    // Six-digit text: the answer names the same text.
    auto lines = udp_send(R"({"FromSn":")" + kPeer + R"(","gwSn":")" + kSn +
                              R"(","cmd":"readDev","data":{"devType":"020203","channel":0,"address":9}})",
                          "-frame -n 1", 3000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("devType":"020203")"), std::string::npos) << lines[0];
}

TEST_F(UdpPeers, PeerResetClearsItsPanelsAndSensorsHere) {
    peer_panel();
    peer_sensor();
    ASSERT_GT(panel_rows(), 0);
    ASSERT_GT(sensor_rows(), 0);
    // A notice in this gateway's own name changes nothing.
    frame(R"({"gwSn":")" + kSn + R"(","cmd":"resetGateway"})");
    frame(R"({"gwSn":"00FF00FF00FF","cmd":"resetGateway"})");
    EXPECT_FALSE(e2e::wait_until([&] { return panel_rows() == 0 || sensor_rows() == 0; }, 1000ms));
    frame(R"({"gwSn":")" + kPeer + R"(","cmd":"resetGateway"})");
    EXPECT_TRUE(e2e::wait_until([&] { return panel_rows() == 0 && sensor_rows() == 0; }, 10s));
    // And in memory: the peer's key no longer recalls the scene.
    frame(panel_event(kPeer, 2, 4));
    EXPECT_FALSE(e2e::wait_until([&] { return level(0, 1) > 0; }, 1500ms)) << transcript();
}

}  // namespace
