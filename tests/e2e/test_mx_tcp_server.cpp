// The single-bus gateway's TCP server on 6060, driven by plain TCP clients against the real
// program and the simulated bus: each command with its reply (to the requester only), the status
// reports pushed to every client, the frame format however the bytes arrive, the port change with
// the main loop's restart of the server, and the limits that keep one client from harming the
// others or the MQTT broker.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "mx_gateway.h"
#include "sim_gear.h"
#include "tcp_client.h"

namespace {

using namespace std::chrono_literals;
using e2e::kMxSn;
using e2e::TcpClient;

const std::string kSn = kMxSn;
const std::string kAnswer = "{\n\t\"cmd\":\t";

std::string port_res(const std::string& sn, int port) {
    return "{\n\t\"cmd\":\t\"getTcpPorttRes\",\n\t\"gwSn\":\t\"" + sn + "\",\n\t\"port\":\t" + std::to_string(port) +
           "\n}";
}
// {"cmd", "gwSn": own serial, keys..., "ack"}.
std::string res(const std::string& cmd, const std::string& keys, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"gwSn\":\t\"" + kSn + "\"" + keys + ",\n\t\"ack\":\t" +
           (ack ? "true" : "false") + "\n}";
}

class MxTcpServer : public e2e::MxGateway {
protected:
    void SetUp() override {
        MxGateway::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6060); }, 20s)) << gw.output();
        ASSERT_TRUE(a.connect(6060));
        ASSERT_TRUE(b.connect(6060));
        // Both taken by the server before a test begins: a report it pushes before it has taken a
        // client does not reach that client.
        ASSERT_NE(a.ask(R"({"cmd":"getTcpPort","gwSn":"a"})", "getTcpPorttRes", 20000), "");
        ASSERT_NE(b.ask(R"({"cmd":"getTcpPort","gwSn":"b"})", "getTcpPorttRes", 20000), "");
    }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
    // True when the request gets no reply: the next reply answers a "getTcpPort" sent after it.
    bool unanswered(TcpClient& c, const std::string& json) {
        static int n = 0;
        const std::string marker = "q" + std::to_string(++n);
        if (!c.send_frame(json)) return false;
        std::string next = c.ask("{\"cmd\":\"getTcpPort\",\"gwSn\":\"" + marker + "\"}", kAnswer);
        return next.find("\"gwSn\":\t\"" + marker + "\"") != std::string::npos;
    }

    TcpClient a, b;
};

TEST_F(MxTcpServer, CommandsAreAnsweredToTheRequesterOnly) {
    EXPECT_EQ(a.ask(R"({"cmd":"getTcpPort","gwSn":"0123456789ABCDEFXYZ"})", "getTcpPorttRes"),
              port_res("0123456789ABCDEF", 6060));
    EXPECT_EQ(b.next_with(kAnswer, 300), "");  // b sees the pushed reports, never a reply

    EXPECT_EQ(a.ask(R"({"cmd":"writeDevices","devices":[
                  {"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true},{"dpid":22,"value":1000}]}]})",
                    "\"writeDevices\""),
              res("writeDevices", "", true));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) == 254; }, 10s)) << gw.output().substr(0, 3000);
    EXPECT_EQ(level(2), 0);
    // An entry of type FFFF last switches every lamp by broadcast.
    EXPECT_EQ(a.ask(R"({"cmd":"writeDevices","devices":[
                  {"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":20,"value":true},{"dpid":22,"value":1000}]}]})",
                    "\"writeDevices\""),
              res("writeDevices", "", true));
    EXPECT_TRUE(e2e::wait_until([&] { return level(1) == 254 && level(2) == 254; }, 10s));

    // The device read, once the registry has the lamp's new state.
    const std::string read0 =
        "{\n\t\"cmd\":\t\"readDeviceRes\",\n\t\"gwSn\":\t\"" + kSn +
        "\",\n\t\"device\":\t{\n\t\t\"devType\":\t\"0101\",\n\t\t\"channel\":\t0,\n\t\t\"address\":\t0,\n\t\t\"status\":\t"
        "\"online\",\n\t\t\"property\":\t[{\n\t\t\t\t\"dpid\":\t20,\n\t\t\t\t\"presentValue\":\ttrue\n\t\t\t}, "
        "{\n\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\"presentValue\":\t1000\n\t\t\t}]\n\t}\n}";
    std::string got;
    EXPECT_TRUE(e2e::wait_until(
        [&] { return (got = a.ask(R"({"cmd":"readDevice","device":{"devType":"0101","address":0}})", "readDeviceRes")) == read0; },
        15s))
        << got;
    EXPECT_TRUE(unanswered(a, R"({"cmd":"readDevice","device":{"devType":"010"}})"));

    std::string list = a.ask(R"({"cmd":"getDevices"})", "getDevicesRes");
    EXPECT_NE(list.find("{\n\t\t\t\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1,\n\t\t\t\"status\":\t"),
              std::string::npos)
        << list;
    EXPECT_EQ(e2e::count_of(list, "\"devType\":"), 3u) << list;
    EXPECT_EQ(e2e::count_of(list, "\"dpid\":\t23,\n\t\t\t\t\t\"dataType\":\t\"uint16\",\n\t\t\t\t\t\"presentValue\""), 1u)
        << list;

    EXPECT_EQ(a.ask(R"({"cmd":"writeGroup","groupId":70000,"property":[]})", "writeGroupRes"),
              res("writeGroupRes", ",\n\t\"groupId\":\t70000", false));
    EXPECT_EQ(a.ask(R"({"cmd":"writeGroup","property":[]})", "writeGroupRes"),
              res("writeGroupRes", ",\n\t\"groupId\":\t-1", false));
    EXPECT_EQ(a.ask(R"({"cmd":"writeGroup","groupId":300,"property":[{"dpid":20,"value":false}]})", "writeGroupRes"),
              res("writeGroupRes", ",\n\t\"channel\":\t0,\n\t\"groupId\":\t300", true));
    std::string groups = a.ask(R"({"cmd":"getGroups"})", "getGroupRes");
    EXPECT_EQ(groups.rfind("{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"group\":", 0), 0u) << groups;
    std::string scenes = a.ask(R"({"cmd":"getScenes"})", "getSceneRes");
    EXPECT_EQ(scenes.rfind("{\n\t\"cmd\":\t\"getSceneRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"scene\":", 0), 0u) << scenes;
    EXPECT_EQ(a.ask(R"({"cmd":"writeScenes","sceneId":258})", "writeSceneRes"),
              res("writeSceneRes", ",\n\t\"channel\":\t0,\n\t\"sceneId\":\t2", true));

    EXPECT_EQ(a.ask(R"({"cmd":"getEnergy","data":[{"devType":"0101","channel":0,"address":0,
                      "condition":{"year":2024,"month":5,"hour":[2,3]}}]})",
                    "getEnergyRes"),
              "{\n\t\"cmd\":\t\"getEnergyRes\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0101\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0,"
                  "\n\t\t\t\"yearEnergy\":\t{\n\t\t\t\t\"time\":\t2024,\n\t\t\t\t\"value\":\t\"0.00\"\n\t\t\t},"
                  "\n\t\t\t\"monthEnergy\":\t{\n\t\t\t\t\"time\":\t5,\n\t\t\t\t\"value\":\t\"0.00\"\n\t\t\t},"
                  "\n\t\t\t\"hourEnergy\":\t[{\n\t\t\t\t\t\"time\":\t2,\n\t\t\t\t\t\"value\":\t\"0.00\"\n\t\t\t\t}, "
                  "{\n\t\t\t\t\t\"time\":\t3,\n\t\t\t\t\t\"value\":\t\"0.00\"\n\t\t\t\t}]\n\t\t}]\n}");
    std::string hours = "[";
    for (int h = 0; h < 25; ++h) hours += (h ? "," : "") + std::to_string(h % 24);
    EXPECT_NE(a.ask(R"({"cmd":"getEnergy","data":[{"devType":"0101","condition":{"hour":)" + hours + "]}}]}",
                    "getEnergyRes")
                  .find("\"hourEnergy\":\t[]"),
              std::string::npos);
    std::string many = R"({"cmd":"getEnergy","data":[)";
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "{}";
    EXPECT_TRUE(unanswered(a, many + "]}"));

    // Sensor enable: refused unless every member is right.
    for (const char* bad : {R"({"cmd":"setSensorOnOff","gwSn":"02112233445C","devType":"0201","channel":0,"address":64,"value":true})",
                            R"({"cmd":"setSensorOnOff","gwSn":"02112233445C","devType":"0201","channel":0,"address":3,"value":1})",
                            R"({"cmd":"setSensorOnOff","gwSn":"OTHER","devType":"0201","channel":0,"address":3,"value":true})",
                            R"({"cmd":"setSensorOnOff","gwSn":"02112233445C","devType":"0101","channel":0,"address":3,"value":true})"}) {
        std::string r = a.ask(bad, "setSensorOnOffRes");
        EXPECT_NE(r.find("\"ack\":\tfalse"), std::string::npos) << bad << r;
    }
    EXPECT_EQ(a.ask(R"({"cmd":"setSensorOnOff","gwSn":"OTHER","devType":"020103","channel":0,"address":3,"value":true})",
                    "setSensorOnOffRes"),
              res("setSensorOnOffRes", ",\n\t\"devType\":\t\"020103\",\n\t\"channel\":\t0,\n\t\"address\":\t3", false));

    // The own serial and a DALI-2 instance: the occupancy sensor 0x0303 is disabled and kept so.
    EXPECT_EQ(a.ask(R"({"cmd":"setSensorOnOff","gwSn":"02112233445C","devType":"020103","channel":0,"address":3,"value":false})",
                    "setSensorOnOffRes"),
              res("setSensorOnOffRes", ",\n\t\"devType\":\t\"020103\",\n\t\"channel\":\t0,\n\t\"address\":\t3", true));
    EXPECT_TRUE(e2e::wait_until([&] {
        return e2e::db_int(root.path("/sensor.db"), "select count(*) from sensorTable where type=513 and address=771") == 1;
    }));

    std::string writes = R"({"cmd":"writeDevices","devices":[)";
    for (int i = 0; i < 257; ++i) writes += std::string(i ? "," : "") + R"({"devType":"0101","address":2,"property":[{"dpid":20,"value":true}]})";
    EXPECT_TRUE(unanswered(a, writes + "]}"));
    EXPECT_TRUE(unanswered(a, R"({"cmd":"noSuchCommand"})"));
    EXPECT_TRUE(unanswered(a, R"({"cmd":"writeDevices","devices":{}})"));
    EXPECT_TRUE(unanswered(a, "{\"cmd\":\"" + std::string(65, 'c') + "\"}"));
    // Nesting: 65 deep is dropped, 64 answered, and brackets inside a text do not count.
    auto nested = [](int depth, const std::string& sn) {
        return "{\"cmd\":\"getTcpPort\",\"gwSn\":\"" + sn + "\",\"x\":" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(unanswered(a, nested(65, "deep")));
    EXPECT_EQ(a.ask(nested(64, "ok[[["), "getTcpPorttRes"), port_res("ok[[[", 6060));
    EXPECT_EQ(b.next_with(kAnswer, 300), "");  // b sees the pushed reports, never a reply
    EXPECT_TRUE(gw.running());
}

// The accepted sockets of the TCP server, the broker and the HTTP server send without Nagle.
TEST_F(MxTcpServer, EveryAcceptedSocketSendsWithoutDelay) {
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883) && e2e::tcp_listening(8080); }, 20s))
        << gw.output();
    TcpClient broker, http;
    ASSERT_TRUE(broker.connect(1883));
    ASSERT_TRUE(http.connect(8080));
    EXPECT_EQ(e2e::tcp_delay_faults(gw.pid(), {6060, 1883, 8080}), "");
}

TEST_F(MxTcpServer, RestartGatewayRebootsOnceForTheOwnSerial) {
    EXPECT_EQ(a.ask(R"({"cmd":"restartGateway","gwSn":"OTHER"})", "restartGatewayRes"),
              res("restartGatewayRes", "", false));
    EXPECT_EQ(a.ask(R"({"cmd":"restartGateway","gwSn":"02112233445C"})", "restartGatewayRes"),
              res("restartGatewayRes", "", true));
    EXPECT_EQ(a.ask(R"({"cmd":"restartGateway","gwSn":"02112233445C"})", "restartGatewayRes"),
              res("restartGatewayRes", "", true));
    auto reboots = [&] {
        int n = 0;
        for (const auto& c : root.commands()) n += c == "reboot";
        return n;
    };
    EXPECT_TRUE(e2e::wait_until([&] { return reboots() == 1; }, 15s));
    std::this_thread::sleep_for(3s);  // a second restart would have come by now
    EXPECT_EQ(reboots(), 1);
}

TEST_F(MxTcpServer, StatusReportsReachEveryClient) {
    ASSERT_NE(reply_to(R"({"cmd":"writeDev","msgId":"w","data":[{"devType":"0101","channel":0,"address":2,
                         "property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]}]})"),
              "");
    EXPECT_NE(a.next_with("\"devStatus\"", 15000), "");
    EXPECT_NE(b.next_with("\"devStatus\"", 15000), "");
}

TEST_F(MxTcpServer, FramesAndLimits) {
    const std::string frame = "{\"cmd\":\"getTcpPort\",\"gwSn\":\"split\"}endl\r\n";
    for (char c : frame) {
        ASSERT_TRUE(a.send_raw(std::string(1, c)));
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("split", 6060));
    ASSERT_TRUE(a.send_raw("{\"cmd\":\"getTcpPort\",\"gwSn\":\"one\"}endl\r\n{\"cmd\":\"getTcpPort\",\"gwSn\":\"two\"}endl\r\n"));
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("one", 6060));
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("two", 6060));
    // 1 MiB plus one byte is dropped; the next frame on the connection is handled.
    std::string big = "{\"cmd\":\"getTcpPort\",\"gwSn\":\"big\",\"x\":\"";
    big += std::string(1048577 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 1048577u);
    ASSERT_TRUE(a.send_raw(big + "endl\r\n{\"cmd\":\"getTcpPort\",\"gwSn\":\"after\"}endl\r\n"));
    EXPECT_EQ(a.next_with("getTcpPorttRes", 15000), port_res("after", 6060));
    EXPECT_TRUE(e2e::wait_until([&] { return gw.output().find("tcp frame too long") != std::string::npos; }, 5s));
    // Half a frame: not handled until its terminator comes, however late; no timer closes the
    // client while there is room.
    ASSERT_TRUE(b.send_raw("{\"cmd\":\"getTcpPort\",\"gwSn\":\"slow\"}"));
    EXPECT_FALSE(b.closed_by_peer(4000));
    ASSERT_TRUE(b.send_raw("endl\r\n"));
    EXPECT_EQ(b.next_with("getTcpPorttRes"), port_res("slow", 6060));

    // Sixteen clients at most: past them the client silent the longest gives way, so 500 idle
    // connections that stay open shut nobody out, and the gateway holds no more than its bound.
    std::vector<TcpClient> idle;
    ASSERT_EQ(e2e::connect_many(idle, 6060, 500), 500);
    // (A few of the 500 may still wait in the listener's backlog; the kernel holds those.)
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::socket_count(gw.pid()) < 100; }, 20s))
        << e2e::socket_count(gw.pid());
    TcpClient late;
    ASSERT_TRUE(late.connect(6060));
    EXPECT_EQ(late.ask(R"({"cmd":"getTcpPort","gwSn":"busy"})", "getTcpPorttRes", 20000), port_res("busy", 6060));
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v1"})"), "");
    EXPECT_TRUE(a.closed_by_peer(5000));  // silent the longest: it gave way first
    idle.clear();
    ASSERT_TRUE(a.connect(6060));
    ASSERT_NE(a.ask(R"({"cmd":"getTcpPort","gwSn":"again"})", "getTcpPorttRes", 20000), "");

    // A client that asks and never reads is cut off; a client that reads and MQTT are served.
    TcpClient greedy;
    ASSERT_TRUE(greedy.connect(6060, 4096));
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "{\"cmd\":\"getDevices\"}endl\r\n";
    bool cut = false;
    for (int round = 0; round < 100 && !cut; ++round) {
        if (!greedy.send_raw(burst)) cut = true;
        EXPECT_EQ(a.ask(R"({"cmd":"getTcpPort","gwSn":"r)" + std::to_string(round) + "\"}", "getTcpPorttRes", 10000),
                  port_res("r" + std::to_string(round), 6060));
    }
    EXPECT_TRUE(cut || greedy.closed_by_peer(20000));
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v2"})"), "");
    EXPECT_TRUE(gw.running());
}

TEST_F(MxTcpServer, APortChangeRestartsTheServerAndSurvivesARestart) {
    const std::string db = root.path("/tcpServer.db");
    for (const char* bad : {R"({"cmd":"moditfyTcpPort","gwSn":"02112233445C","port":0})",
                            R"({"cmd":"moditfyTcpPort","gwSn":"02112233445C","port":70000})",
                            R"({"cmd":"moditfyTcpPort","gwSn":"OTHER","port":6061})",
                            R"({"cmd":"moditfyTcpPort","port":6061})"})
        EXPECT_TRUE(unanswered(a, bad)) << bad;
    EXPECT_EQ(e2e::db_int(db, "select count(*) from tb_port"), 0);

    ASSERT_TRUE(a.send_frame(R"({"cmd":"moditfyTcpPort","gwSn":"02112233445C","port":6061})"));
    // The main loop stops the server (its clients are closed) and starts it on the new port.
    EXPECT_TRUE(a.closed_by_peer(20000));
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6061); }, 20s)) << gw.output().substr(0, 3000);
    EXPECT_FALSE(e2e::tcp_listening(6060));
    EXPECT_EQ(e2e::db_int(db, "select port from tb_port where portIndex=0"), 6061);
    TcpClient c;
    ASSERT_TRUE(c.connect(6061));
    EXPECT_EQ(c.ask(R"({"cmd":"getTcpPort"})", "getTcpPorttRes"), port_res("", 6061));
    c.close_now();
    a.close_now();
    b.close_now();

    restart_gateway();
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6061); }, 20s)) << gw.output().substr(0, 3000);
    EXPECT_FALSE(e2e::tcp_listening(6060));
}

}  // namespace
