// Gateway-to-gateway frames end to end: the real ORVANTIK-QUATT against the simulated MCU, and
// the UDP test client in the part of a peer gateway (serial 00AA00BB00CC) on this test's own
// network namespace. The peer's panel key recalls a scene here, the peer's occupancy sensor
// switches a group here, a status question about a lamp here is answered with its level, and
// the peer's reset notice clears what this gateway kept of its panels and sensors. Frames that
// name this gateway as their sender, or claim a bus origin, are not acted on.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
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
    return e2e::lines_of(e2e::run(cmd).out);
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

// ---- management commands from an app ----

std::string project_row(const e2e::Root& root, int id) {
    const std::string db = root.path("/DALI/gateway.db");
    if (query_int(db, "select count(*) from projectTable where id=" + std::to_string(id)) == 0) return "";
    return e2e::db_text(db, "select infor || '|' || inforValue from projectTable where id=" + std::to_string(id));
}

int count_command(const e2e::Root& root, const std::string& c) {
    int n = 0;
    for (auto& l : root.commands()) n += l == c ? 1 : 0;
    return n;
}

TEST_F(UdpPeers, PlainProjectAssignmentAndRestartWhileEncryptionIsOff) {
    // Another gateway's serial number: no answer, nothing stored.
    EXPECT_TRUE(udp_send(R"({"cmd":"addGwToProject","gwSn":"00FF00FF00FF","projUuid":"p-1"})", "-n 1", 1000).empty());
    // "floorName" without "floorId" is not read.
    auto lines = udp_send(R"({"cmd":"addGwToProject","gwSn":")" + kSn + R"(","projUuid":"proj-7","floorName":"Roof"})",
                          "-n 1", 5000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(reply={"cmd":"addGwToProjectRes","gwSn":")" + kSn + R"(","ack":true})");
    EXPECT_TRUE(e2e::wait_until([&] { return project_row(root, 1) == "proj-7|"; }, 5s)) << project_row(root, 1);
    EXPECT_EQ(project_row(root, 2), "");
    lines = udp_send(R"({"cmd":"addGwToProject","gwSn":")" + kSn + R"(","floorId":"f-2","floorName":"Second"})", "-n 1",
                     5000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(e2e::wait_until([&] { return project_row(root, 2) == "f-2|Second"; }, 5s)) << project_row(root, 2);

    udp_send(R"({"cmd":"restartGw","gwSn":"00FF00FF00FF"})");
    udp_send(R"({"cmd":"restartGw","gwSn":")" + kSn + R"("})");
    EXPECT_TRUE(e2e::wait_until([&] { return count_command(root, "reboot") == 1; }, 5s));
    // Written out before the reboot was asked for.
    EXPECT_NE(root.read_file("/DALI/log/system.log").find("system restart....."), std::string::npos);
}

// With the encryption switch on, the command words come encrypted and act only for an app that
// obtained a login through discovery with the same private key.
class UdpManagement : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":1}]");
        root.write_file("/etc/network/interfaces.d/eth0", "auto eth0\niface eth0 inet dhcp\n");
        root.write_file("/etc/network/interfaces.d/DHCPNetwork", "auto eth0\niface eth0 inet dhcp\n");
        store_gear(root);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(kBuses, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start();
        sh("ip addr add " + kClientAddr + "/24 dev eth0");
    }
    void TearDown() override {
        sh("ip addr del " + kClientAddr + "/24 dev eth0");
        gw.stop();
        sim->stop();
    }
    void start() {
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, e2e::kQuick));
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s)) << gw.output();
    }
    // A login for the private key, as discovery issues it.
    bool discover(const std::string& pk) {
        return std::system((std::string(ORV_UDP_CLIENT_BIN) + " -b " + kClientAddr + " -pk " + pk +
                            " -n 1 >/dev/null").c_str()) == 0;
    }
    std::vector<std::string> word(const std::string& w, const std::string& members, const std::string& pk, int n = 0) {
        return udp_send("{" + members + "}", "-word " + w + " -pk " + pk + (n ? " -n " + std::to_string(n) : ""),
                        n ? 5000 : 300);
    }
    const std::string own = R"("gwSn":")" + kSn + "\"";
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
};

TEST_F(UdpManagement, EncryptedWordsNeedADiscoveredPrivateKey) {
    const std::string pk = "AppKey0123456789";
    // Unknown private key: refused even though the serial number matches.
    word("restartGw", own, pk);
    word("setGwIpInfor", own + R"(,"mode":"dhcp")", pk);
    EXPECT_FALSE(e2e::wait_until([&] { return count_command(root, "reboot") > 0; }, 1500ms));
    // A plain word is no longer a command while the switch is on.
    udp_send(R"({"cmd":"restartGw",)" + own + "}");

    ASSERT_TRUE(discover(pk));
    // A netmask that is no address: "ack" false, nothing changed, no reboot.
    auto lines = word("setGwIpInfor",
                      own + R"(,"mode":"static","ipAddr":"192.0.2.50","mask":"255.255.x.0","defaultGateway":"192.0.2.1")",
                      pk, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(reply={"cmd":"setGwIpInforRes","gwPid":")" + kSn + R"(","ack":false})");
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"), "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_EQ(count_command(root, "systemctl disable dhcpcd"), 0);
    // Another mode: no "ack".
    lines = word("setGwIpInfor", own + R"(,"mode":"auto")", pk, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(reply={"cmd":"setGwIpInforRes","gwPid":")" + kSn + R"("})");
    EXPECT_EQ(count_command(root, "reboot"), 0);
    // A good static address: written, DHCP off, then the reboot.
    lines = word("setGwIpInfor",
                 own + R"(,"mode":"static","ipAddr":"192.0.2.50","mask":"255.255.255.0","defaultGateway":"192.0.2.1")", pk,
                 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(reply={"cmd":"setGwIpInforRes","gwPid":")" + kSn + R"(","ack":true})");
    EXPECT_TRUE(e2e::wait_until([&] { return count_command(root, "reboot") == 1; }, 5s));
    EXPECT_EQ(count_command(root, "systemctl disable dhcpcd"), 1);
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"),
              "auto eth0\nallow-hotplug eth0\niface eth0 inet static\naddress 192.0.2.50\nnetmask 255.255.255.0\n"
              "gateway 192.0.2.1\n");
    EXPECT_EQ(project_row(root, 4), "static|192.0.2.50");
    // Another gateway's serial number: nothing.
    word("restartGw", R"("gwSn":"00FF00FF00FF")", pk);
    word("restartGw", own, pk);
    EXPECT_TRUE(e2e::wait_until([&] { return count_command(root, "reboot") == 2; }, 5s));
}

TEST_F(UdpManagement, ResetClearsTheDataTellsThePeersAndEndsTheProcess) {
    const std::string pk = "AppKey9876543210";
    ASSERT_TRUE(discover(pk));
    ASSERT_TRUE(root.exists("/DALI/group.db"));
    // The peers hear the reset notice (a group frame in this gateway's name); the process ends
    // with status 0 for the service manager to start it again.
    auto heard = word("resetGw", own, pk, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_NE(heard[0].find(R"(frame={"gwSn":")" + kSn + R"(","cmd":"resetGateway")"), std::string::npos) << heard[0];
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 60s)) << gw.output();
    const int status = gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(root.read_file("/DALI/log/system.log").find("sw reset gateway"), std::string::npos);
    EXPECT_FALSE(root.exists("/DALI/group.db"));
    EXPECT_FALSE(root.exists("/DALI/panel.db"));
    // And it starts again.
    root.write_file("/DALI/log/gateway.log", "");
    start();
}

}  // namespace

