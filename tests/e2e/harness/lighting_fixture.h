// Fixture of the lighting end-to-end tests (groups, scenes): the real ORVANTIK-QUATT against the
// simulated MCU with gear on two channels, a Paho client on the reply topic, and helpers that
// read the simulated gear, the frames it saw and the gateway's replies and reports.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"
#include "sim_gear.h"

namespace lighting {

using namespace std::chrono_literals;

inline const std::string& kSn = e2e::kTestSn;
using e2e::kCmdTopic;
using e2e::kReplyTopic;

using e2e::sh;

inline void exec(const std::string& file, const std::string& sql) { e2e::db_exec(file, sql); }

inline int query_int(const std::string& file, const std::string& sql) { return e2e::db_int(file, sql); }

// Channel 0: dimmer 0, colour-temperature gear 1, dimmer 2; channel 1: dimmer 0, RGB gear 1,
// dimmer 2. The group takes the first two of each channel.
inline const char* kBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

inline void store_gear(const e2e::Root& root) {
    root.mkdir("/DALI");
    std::string sql = e2e::dev_paramer_table();
    const int types[2][3] = {{257, 258, 257}, {257, 259, 257}};
    for (int ch = 0; ch < 2; ++ch)
        for (int a = 0; a < 3; ++a)
            sql += "insert into devParamerTable values (" + std::to_string(ch) + "," + std::to_string(types[ch][a]) +
                   "," + std::to_string(a) + ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
    exec(root.path("/DALI/devParamer.db"), sql);
}

// Channel 0 of kBuses plus a one-instance occupancy sensor at 5 and a single-key push button at
// 6 (channel 1 as in kBuses); store_inputs registers them from their stored rows as a search
// leaves them.
inline const char* kInputBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"short":5,"instances":[3]},{"short":6,"instances":[1]}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},{"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

inline void store_inputs(const e2e::Root& root) {
    exec(root.path("/DALI/sensor.db"),
         "create table tb_sensor_paramer(type int, channel int, address int, instanceNo int, instanceValue int, "
         "enable char(1), occpyTime int, reportTime int, downTime int, coverage int, sensitivity int, "
         "eventSource int, eventFilter int, sn text);"
         "insert into tb_sensor_paramer values (513,0,5,0,1,1,3,3,3,3,3,2,31,'');");
    exec(root.path("/DALI/panel.db"),
         "create table tb_panel_paramer(type int,channel int,address int,instanceNo int,shortTime int,"
         "doubleTime int,longTime int);"
         "insert into tb_panel_paramer values (769,0,6,0,20,20,10);");
}

// A Paho client on the test gateway's topics.
class PahoClient : public e2e::PahoClient {
public:
    explicit PahoClient(const char* id) : e2e::PahoClient(id, kSn) {}
};

using e2e::is_reply;

inline bool has(const std::vector<std::string>& v, const std::string& part) {
    for (auto& m : v)
        if (m.find(part) != std::string::npos) return true;
    return false;
}

// True once, within ms, each of frames begins one of the frames that sent() lists.
inline bool begin_all(const std::vector<std::string>& frames, const std::function<std::vector<std::string>()>& sent,
                      orvsim::Simulator& sim, int ms) {
    return sim.wait_for(
        [&](const std::vector<orvsim::TranscriptLine>&) {
            auto s = sent();
            for (auto& f : frames) {
                bool found = false;
                for (auto& x : s) found = found || x.rfind(f, 0) == 0;
                if (!found) return false;
            }
            return true;
        },
        ms);
}

// Collects messages into reports until each of want is among them (or ms have passed), then
// expects every one.
inline void collect_reports(e2e::PahoClient& client, std::vector<std::string>& reports,
                            const std::vector<std::string>& want, int ms) {
    auto all_in = [&] {
        for (auto& r : want)
            if (!has(reports, r)) return false;
        return true;
    };
    if (!all_in())
        client.next_matching(
            [&](const std::string& m) {
                reports.push_back(m);
                return all_in();
            },
            ms);
    for (auto& r : want) EXPECT_TRUE(has(reports, r)) << r;
}

inline std::string dev_status(const std::string& type, int ch, int addr, int dpid, const std::string& dataType,
                       const std::string& value) {
    return "\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + type + "\",\"channel\":" + std::to_string(ch) +
           ",\"address\":" + std::to_string(addr) + ",\"property\":[{\"dpid\":" + std::to_string(dpid) +
           ",\"dataType\":\"" + dataType + "\",\"value\":" + value + "}]}}";
}

inline std::string dali_group_report(int ch, int gid, int dali) {
    return "\"cmd\":\"daliGroupReport\",\"channel\":" + std::to_string(ch) + ",\"groupId\":" + std::to_string(gid) +
           ",\"daliGroupId\":" + std::to_string(dali) + "}";
}

// {"cmd", "msgId", "channel", "groupId", "gwSn", "ack"}: the add and delete acknowledgements.
inline std::string bak(const std::string& cmd, const std::string& msgId, int ch, int gid, bool ok) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"channel\":\t" + std::to_string(ch) +
           ",\n\t\"groupId\":\t" + std::to_string(gid) + ",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\t" +
           (ok ? "true" : "false") + "\n}";
}

class LightingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        store_gear(root);
        prepare_root();
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(buses(), &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start_gateway();
    }
    // The bus description, and what a test stores under the root before the first start.
    virtual const char* buses() const { return kBuses; }
    virtual void prepare_root() {}
    void TearDown() override {
        if (!sim) return;  // skipped before the rig was set up
        EXPECT_TRUE(gw.running()) << gw.output();
        client.disconnect();
        gw.stop();
        sim->stop();
    }
    void start_gateway() {
        // No background poll round: the tests look at the frames their commands cause.
        std::map<std::string, std::string> env = {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                                                  {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                                                  {"ORVANTIK_TEST_POLL_WAIT_CALLS", "1000000"}};
        for (auto& [k, v] : gw_env) env[k] = v;
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, env));
        // Generous: the start queries every stored gear first, and a full gateway stores 256.
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 120s)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 120s));
        // The start-up level query of the stored gear (channel 0 on this board) runs beside the
        // network services: let it finish.
        ASSERT_TRUE(e2e::wait_until([&] { return sim->count("<< A2 2A 21 01") >= 3; }, 120s)) << transcript();
        ASSERT_TRUE(client.connect());
    }
    void restart_gateway() {
        sim->clear_transcript();
        client.disconnect();
        gw.stop();
        root.write_file("/DALI/log/gateway.log", "");
        start_gateway();
    }
    // Sends a request and waits for its reply (the first formatted message); reports that
    // arrive meanwhile are kept.
    std::string reply_to(const std::string& request, int ms = 12000) {
        replies.clear();
        reports.clear();
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_reply, ms, &reports);
    }
    // Waits until every expected report has come in.
    void expect_reports(const std::vector<std::string>& want) { collect_reports(client, reports, want, 5000); }
    orvsim::ControlGear gear(uint8_t ch, uint8_t sa) { return e2e::gear_of(*sim, ch, sa); }
    uint8_t level(uint8_t ch, uint8_t sa) { return e2e::level_of(*sim, ch, sa); }
    // The gateway's frames since the last clear, without the CRC and end pair.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& l : sim->transcript_text())
            if (l.rfind(">> ", 0) == 0) out.push_back(l.substr(3, l.size() - 3 - 12));
        return out;
    }
    // True once a frame starting with each of frames has reached the simulator.
    bool sent_all(const std::vector<std::string>& frames) {
        return begin_all(frames, [&] { return sent(); }, *sim, 8000);
    }
    std::string transcript() {
        std::string t;
        for (auto& l : sim->transcript_text()) t += l + "\n";
        return t;
    }

    e2e::Root root;
    // Added to (or replacing) the gateway's environment at each start.
    std::map<std::string, std::string> gw_env;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    PahoClient client{"e2e-lighting"};
    std::vector<std::string> replies, reports;
};

}  // namespace lighting
