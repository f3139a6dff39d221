// The four-channel gateway's TCP JSON server on 6060, driven by plain TCP clients against the
// real program and the simulated buses: each command with its answer (which every connected
// client receives), the reports the report publisher pushes, the frame format however the bytes
// arrive, the port change at the next start, and the limits that keep one client from harming
// the others or the MQTT broker.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lighting_fixture.h"
#include "tcp_client.h"

namespace {

using namespace std::chrono_literals;
using e2e::TcpClient;
using lighting::kSn;

struct json_free {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using cjson_ptr = std::unique_ptr<cJSON, json_free>;

// Answers are formatted; the reports the publisher pushes are compact.
const std::string kAnswer = "{\n\t\"cmd\":\t";

std::string port_res(const std::string& sn, int port) {
    return "{\n\t\"cmd\":\t\"getTcpPorttRes\",\n\t\"gwSn\":\t\"" + sn + "\",\n\t\"port\":\t" + std::to_string(port) +
           "\n}";
}

class TcpServer : public lighting::LightingE2E {
protected:
    void SetUp() override {
        LightingE2E::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6060); }, 20s)) << gw.output();
        ASSERT_TRUE(a.connect(6060));
        ASSERT_TRUE(b.connect(6060));
    }
    // Answers to a, which b receives as well.
    std::string ask(const std::string& json, const std::string& want) {
        std::string r = a.ask(json, want);
        EXPECT_EQ(b.next_with(want), r) << json;
        return r;
    }
    // True when a's request gets no answer: the next frame a receives answers a "getTcpPort" sent
    // after it.
    bool unanswered(const std::string& json) {
        static int n = 0;
        const std::string marker = "q" + std::to_string(++n);
        if (!a.send_frame(json)) return false;
        std::string next = a.ask("{\"cmd\":\"getTcpPort\",\"gwSn\":\"" + marker + "\"}", kAnswer);
        b.next_with(marker);
        return next.find("\"gwSn\":\t\"" + marker + "\"") != std::string::npos;
    }
    void make_group() {
        std::string r = reply_to(R"({"cmd":"addGroup","msgId":"a0","channel":0,"groupId":300,"name":"Hall",
            "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})");
        ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    }

    TcpClient a, b;
};

TEST_F(TcpServer, PortAndDeviceCommandsAnswerEveryClient) {
    EXPECT_EQ(ask(R"({"cmd":"getTcpPort"})", "getTcpPorttRes"), port_res("", 6060));
    EXPECT_EQ(ask(R"({"cmd":"getTcpPort","gwSn":"0123456789ABCDEFGHIJ"})", "getTcpPorttRes"),
              port_res("0123456789ABCDEFG", 6060));

    // Dimmer 0 of channel 0 to full, the second item switching dimmer 2 with no level of its own.
    EXPECT_EQ(ask(R"({"cmd":"writeDevices","devices":[
                  {"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true},{"dpid":22,"value":1000}]},
                  {"address":2,"property":[{"dpid":20,"value":true}]}]})",
                  "\"writeDevices\""),
              "{\n\t\"cmd\":\t\"writeDevices\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\ttrue\n}");
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 254; }, 10s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 2) > 0; }, 10s)) << transcript();
    EXPECT_EQ(level(1, 0), 0);

    std::string list = ask(R"({"cmd":"getDevices"})", "getDevicesRes");
    cjson_ptr parsed(cJSON_Parse(list.c_str()));
    ASSERT_TRUE(parsed) << list;
    EXPECT_STREQ(cJSON_GetObjectItem(parsed.get(), "gwSn")->valuestring, kSn.c_str());
    const cJSON* devices = cJSON_GetObjectItem(parsed.get(), "devices");
    ASSERT_EQ(cJSON_GetArraySize(devices), 6) << list;
    // Properties by type: 0101 on/off and level, 0102 also colour temperature, 0103 also colour.
    const std::map<std::string, std::vector<int>> dpids = {{"0101", {20, 22}}, {"0102", {20, 22, 23}},
                                                           {"0103", {20, 22, 24}}};
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, devices) {
        std::string type = cJSON_GetObjectItem(d, "devType")->valuestring;
        std::vector<int> got;
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, cJSON_GetObjectItem(d, "property")) got.push_back(cJSON_GetObjectItem(p, "dpid")->valueint);
        EXPECT_EQ(got, dpids.at(type)) << type;
        EXPECT_TRUE(cJSON_IsBool(cJSON_GetObjectItem(d, "onlineStatus")));
    }
    EXPECT_NE(list.find("\"devType\":\t\"0103\",\n\t\t\t\"address\":\t1,\n\t\t\t\"channel\":\t1,"), std::string::npos)
        << list;

    EXPECT_TRUE(unanswered(R"({"cmd":"noSuchCommand"})"));
    EXPECT_TRUE(unanswered(R"({"cmd":7})"));
    EXPECT_TRUE(unanswered("not json"));
    EXPECT_TRUE(unanswered(R"({"cmd":"writeDevices","devices":{}})"));
    EXPECT_TRUE(gw.running());
}

TEST_F(TcpServer, GroupAndSceneCommands) {
    make_group();
    std::string groups = ask(R"({"cmd":"getGroups","msgId":"x"})", "getGroupRes");
    EXPECT_EQ(groups.rfind("{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"group\":", 0), 0u)
        << groups;
    EXPECT_NE(groups.find("\"groupId\":\t300"), std::string::npos) << groups;

    auto wg = [](const std::string& id, bool ack) {
        return "{\n\t\"cmd\":\t\"writeGroupRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"groupId\":\t" + id +
               ",\n\t\"ack\":\t" + (ack ? "true" : "false") + "\n}";
    };
    EXPECT_EQ(ask(R"({"cmd":"writeGroup","property":[{"dpid":20,"value":true}]})", "writeGroupRes"), wg("-1", false));
    EXPECT_EQ(ask(R"({"cmd":"writeGroup","groupId":"300","property":[]})", "writeGroupRes"), wg("-1", false));
    EXPECT_EQ(ask(R"({"cmd":"writeGroup","groupId":70000,"property":[]})", "writeGroupRes"), wg("70000", false));
    EXPECT_TRUE(unanswered(R"({"cmd":"writeGroup","groupId":300})"));
    EXPECT_EQ(ask(R"({"cmd":"writeGroup","groupId":300,"property":[{"dpid":20,"value":true},{"dpid":22,"value":1000}]})",
                  "writeGroupRes"),
              wg("300", true));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 254 && level(0, 1) == 254; }, 10s)) << transcript();
    EXPECT_EQ(level(0, 2), 0);

    std::string scenes = ask(R"({"cmd":"getScene"})", "getScenesRes");
    EXPECT_EQ(scenes.rfind("{\n\t\"cmd\":\t\"getScenesRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"scene\":", 0), 0u)
        << scenes;
    EXPECT_EQ(ask(R"({"cmd":"writeScenes"})", "writeSceneRes"),
              "{\n\t\"cmd\":\t\"writeSceneRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"sceneId\":\t0,\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(ask(R"({"cmd":"writeScenes","sceneId":261})", "writeSceneRes"),
              "{\n\t\"cmd\":\t\"writeSceneRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"sceneId\":\t5,\n\t\"ack\":\ttrue\n}");
}

TEST_F(TcpServer, GroupReportsReachEveryClient) {
    make_group();
    const std::string report = "\"cmd\":\"daliGroupReport\",\"channel\":0,\"groupId\":300,\"daliGroupId\":0";
    EXPECT_NE(a.next_with(report), "");
    EXPECT_NE(b.next_with(report), "");
}

TEST_F(TcpServer, FramesAreTakenHoweverTheBytesArrive) {
    // One frame in many small reads.
    const std::string frame = "{\"cmd\":\"getTcpPort\",\"gwSn\":\"split\"}endl\r\n";
    for (char c : frame) {
        ASSERT_TRUE(a.send_raw(std::string(1, c)));
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("split", 6060));
    // Two frames in one write, answered in order.
    ASSERT_TRUE(a.send_raw("{\"cmd\":\"getTcpPort\",\"gwSn\":\"one\"}endl\r\n{\"cmd\":\"getTcpPort\",\"gwSn\":\"two\"}endl\r\n"));
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("one", 6060));
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("two", 6060));
    // A frame longer than 1 MiB is dropped whole; the next one on the connection is handled.
    std::string big = "{\"cmd\":\"getTcpPort\",\"gwSn\":\"big" + std::string(1 << 20, 'x') + "\"}endl\r\n";
    ASSERT_TRUE(a.send_raw(big + "{\"cmd\":\"getTcpPort\",\"gwSn\":\"after\"}endl\r\n"));
    EXPECT_EQ(a.next_with("getTcpPorttRes", 15000), port_res("after", 6060));
    while (b.next(200) != "") {
    }
    // A frame without its terminator is not handled until the terminator comes, however late: no
    // timer closes a client while there is room (someone typing into nc), and the others are
    // served meanwhile.
    ASSERT_TRUE(b.send_raw("{\"cmd\":\"getTcpPort\",\"gwSn\":\"late\"}"));
    EXPECT_EQ(a.ask("{\"cmd\":\"getTcpPort\",\"gwSn\":\"other\"}", "getTcpPorttRes"), port_res("other", 6060));
    EXPECT_EQ(b.next_with("getTcpPorttRes"), port_res("other", 6060));
    EXPECT_FALSE(b.closed_by_peer(4000));
    ASSERT_TRUE(b.send_raw("endl\r\n"));
    EXPECT_EQ(b.next_with("getTcpPorttRes"), port_res("late", 6060));
    EXPECT_EQ(a.next_with("getTcpPorttRes"), port_res("late", 6060));
    EXPECT_TRUE(gw.running());
}

TEST_F(TcpServer, IdleAndNonReadingClientsStallNobody) {
    // 500 connections that stay open and silent: each newcomer past the bound takes the place of
    // the client silent the longest, so the gateway holds no more descriptors than its bound, and
    // a client that comes while they are all still open is served, as is MQTT.
    std::vector<TcpClient> idle;
    ASSERT_EQ(e2e::connect_many(idle, 6060, 500), 500);
    // (A few of the 500 may still wait in the listener's backlog; the kernel holds those.)
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::socket_count(gw.pid()) < 100; }, 20s))
        << e2e::socket_count(gw.pid());
    TcpClient late;
    ASSERT_TRUE(late.connect(6060));
    EXPECT_EQ(late.ask(R"({"cmd":"getTcpPort","gwSn":"late"})", "getTcpPorttRes", 20000), port_res("late", 6060));
    EXPECT_NE(reply_to(R"({"cmd":"getAutomate","msgId":"g1"})").find("getAutomateRes"), std::string::npos);
    // a and b spoke before the flood: they were the longest silent and gave way first.
    EXPECT_TRUE(a.closed_by_peer(5000));
    idle.clear();
    ASSERT_TRUE(b.connect(6060));
    EXPECT_EQ(b.ask(R"({"cmd":"getTcpPort","gwSn":"back"})", "getTcpPorttRes", 20000), port_res("back", 6060));

    // A client that asks and asks and never reads: it is cut off once it has left too much
    // unread, while a client that reads gets every answer and MQTT is served.
    a.close_now();
    late.close_now();
    TcpClient greedy;
    ASSERT_TRUE(greedy.connect(6060, 4096));
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!stop.load())
            if (b.next(100) != "") ++seen;
    });
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "{\"cmd\":\"getDevices\"}endl\r\n";
    bool cut = false;
    for (int round = 0; round < 100 && !cut; ++round) {
        if (!greedy.send_raw(burst)) cut = true;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cut || greedy.closed_by_peer(20000)) << gw.output().substr(0, 2000);
    EXPECT_NE(reply_to(R"({"cmd":"getAutomate","msgId":"g2"})").find("getAutomateRes"), std::string::npos);
    stop.store(true);
    reader.join();
    TcpClient after;
    ASSERT_TRUE(after.connect(6060));
    EXPECT_EQ(after.ask(R"({"cmd":"getTcpPort","gwSn":"fine"})", "getTcpPorttRes", 20000), port_res("fine", 6060));
    EXPECT_GT(seen.load(), 200);
    EXPECT_TRUE(gw.running());
}

TEST_F(TcpServer, APortChangeIsStoredAndTakesEffectAtTheNextStart) {
    const std::string db = root.path("/DALI/tcpServer.db");
    // Refused without an answer: no such port.
    for (const char* bad : {R"({"cmd":"moditfyTcpPort","port":0})", R"({"cmd":"moditfyTcpPort","port":70000})",
                            R"({"cmd":"moditfyTcpPort","port":6062.5})", R"({"cmd":"moditfyTcpPort","port":"6063"})"})
        EXPECT_TRUE(unanswered(bad)) << bad;
    EXPECT_EQ(lighting::query_int(db, "select count(*) from tb_port"), 0);

    EXPECT_TRUE(unanswered(R"({"cmd":"moditfyTcpPort","port":6061})"));
    EXPECT_EQ(lighting::query_int(db, "select port from tb_port where portIndex=0"), 6061);
    EXPECT_EQ(ask(R"({"cmd":"getTcpPort"})", "getTcpPorttRes"), port_res("", 6061));
    EXPECT_FALSE(e2e::tcp_listening(6061));
    a.close_now();
    b.close_now();
    restart_gateway();
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6061); }, 20s)) << gw.output();
    EXPECT_FALSE(e2e::tcp_listening(6060));
    ASSERT_TRUE(a.connect(6061));
    EXPECT_EQ(a.ask(R"({"cmd":"getTcpPort"})", "getTcpPorttRes"), port_res("", 6061));

    // A stored number past 65535 does not wrap onto another port: the default is used.
    a.close_now();
    lighting::exec(db, "delete from tb_port; insert into tb_port values (0, 71597);");
    restart_gateway();
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6060); }, 20s)) << gw.output();
    EXPECT_FALSE(e2e::tcp_listening(6061));
}

}  // namespace
