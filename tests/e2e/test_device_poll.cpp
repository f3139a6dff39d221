// Background polling and parameter reads end to end: the real ORVANTIK-QUATT against the
// simulated MCU and bus, watched by a real MQTT client. A light taken off the bus is reported
// offline once and online again when it is back; "getDevParam" with "fromBus" answers with what
// the simulated gear holds, and a silent gear is answered with what is known after two queries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5F";
const std::string kCmdTopic = e2e::cmd_topic(kSn);
const std::string kReplyTopic = e2e::reply_topic(kSn);

using e2e::sh;

// Channel 0: a dimmer at 0 and a colour-temperature light at 1 whose settings differ from what
// the gateway has stored for it. Channel 1: a dimmer on a bus whose MCU reports presence.
const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"fade_time":3,"max":200,"groups":[0,15],"scenes":{"2":100},
     "tc_coolest":160,"tc_warmest":350}]},
    {"channel":1,"presence":true,"gear":[{"short":0,"type":6,"level":0}]}]})";

void store_gear(const e2e::Root& root) {
    root.mkdir("/DALI");
    e2e::db_exec(root.path("/DALI/devParamer.db"),
                 std::string(e2e::dev_paramer_table()) +
                     "insert into devParamerTable values (0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);"
                     "insert into devParamerTable values (0,258,1,0,7,254,254,1000,1,0,0,6500,2700,6500,2700,0,0.1,10,'','',0,0,0,'',0);"
                     "insert into devParamerTable values (1,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);");
}

using e2e::is_reply;

class DevicePoll : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5f");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        store_gear(root);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(kBuses, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        // A short pause between poll rounds, so a test need not wait 20 s for each.
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                              {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_POLL_WAIT_CALLS", "5"}}));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s));
        ASSERT_TRUE(client.connect());
    }
    void TearDown() override {
        EXPECT_TRUE(gw.running()) << gw.output();
        gw.stop();
        sim->stop();
    }
    // Collects messages until one contains part; the messages seen are kept in seen.
    bool wait_message(const std::string& part, std::chrono::milliseconds timeout) {
        auto kept = [&](const std::string& m) {
            seen.push_back(m);
            return m.find(part) != std::string::npos;
        };
        return !client.next_matching(kept, static_cast<int>(timeout.count())).empty();
    }
    size_t seen_count(const std::string& part) const {
        size_t n = 0;
        for (auto& m : seen)
            if (m.find(part) != std::string::npos) ++n;
        return n;
    }
    std::string transcript() {
        std::string t;
        for (auto& l : sim->transcript_text()) t += l + "\n";
        return t;
    }
    std::string online(int addr, bool on, int channel = 0) {
        return "{\"cmd\":\"onlineStatus\",\"gwSn\":\"" + kSn + "\",\"data\":[{\"devType\":\"0101\",\"channel\":" +
               std::to_string(channel) + ",\"address\":" + std::to_string(addr) + ",\"status\":" +
               (on ? "true" : "false") + "}]}";
    }

    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient client{"e2e-devpoll", kCmdTopic, kReplyTopic};
    std::vector<std::string> seen;
};

TEST_F(DevicePoll, UnpluggedLightGoesOfflineOnceAndComesBackOnline) {
    // The walk asks each light for its status in the background.
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& lines) {
            for (auto& l : lines)
                if (l.text.rfind(">> A3 3A 20 00 00 04 00 00 01 90", 0) == 0) return true;
            return false;
        },
        30000))
        << transcript();
    ASSERT_TRUE(sim->set_plugged(0, false, 0, false));
    ASSERT_TRUE(wait_message(online(0, false), 60s)) << transcript() << gw.output();
    // Further rounds without an answer report nothing more; the other light stays online.
    const size_t queries = sim->count(">> A3 3A 20 00 00 04 00 00 01 90");
    ASSERT_TRUE(sim->wait_for(
        [&](const std::vector<orvsim::TranscriptLine>& lines) {
            size_t n = 0;
            for (auto& l : lines)
                if (l.text.rfind(">> A3 3A 20 00 00 04 00 00 01 90", 0) == 0) ++n;
            return n >= queries + 3;
        },
        60000));
    ASSERT_TRUE(sim->set_plugged(0, false, 0, true));
    ASSERT_TRUE(wait_message(online(0, true), 60s)) << transcript();
    EXPECT_EQ(seen_count(online(0, false)), 1u);
    EXPECT_EQ(seen_count("\"address\":1,\"status\":false"), 0u);
}

TEST_F(DevicePoll, AfterADeletionAnUnpluggedLightIsStillReportedOffline) {
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& lines) {
            for (auto& l : lines)
                if (l.text.rfind(">> A3 3A 20 00 00 04 00 00 01 90", 0) == 0) return true;
            return false;
        },
        30000))
        << transcript();
    ASSERT_TRUE(client.publish(
        R"({"cmd":"delDev","msgId":"dd","data":[{"devType":"0102","channel":0,"address":1}]})"));
    ASSERT_TRUE(wait_message("\"cmd\":\t\"delDevRes\"", 30s)) << gw.output();
    // The walk goes on after the deletion: the light left on channel 0 is still watched.
    ASSERT_TRUE(sim->set_plugged(0, false, 0, false));
    ASSERT_TRUE(wait_message(online(0, false), 90s)) << transcript() << gw.output();
}

TEST_F(DevicePoll, OnAPresenceBusTheMcuReportsDecideOnlineAndOffline) {
    const std::string query = ">> A3 3A 20 00 00 04 00 01 01 90";
    ASSERT_TRUE(sim->wait_for(
        [&](const std::vector<orvsim::TranscriptLine>& lines) {
            for (auto& l : lines)
                if (l.text.rfind(query, 0) == 0) return true;
            return false;
        },
        30000))
        << transcript();
    ASSERT_TRUE(sim->set_plugged(1, false, 0, false));
    // Absent is confirmed at the second absent report to a status query, then reported once.
    ASSERT_TRUE(wait_message(online(0, false, 1), 60s)) << transcript() << gw.output();
    ASSERT_TRUE(sim->set_plugged(1, false, 0, true));
    ASSERT_TRUE(wait_message(online(0, true, 1), 60s)) << transcript();
    EXPECT_EQ(seen_count(online(0, false, 1)), 1u);
}

TEST_F(DevicePoll, ParameterReadFromTheBusAnswersWhatTheGearHolds) {
    ASSERT_TRUE(client.publish(
        R"({"cmd":"getDevParam","msgId":"gb","devType":"0102","channel":0,"address":1,"fromBus":true})"));
    ASSERT_TRUE(wait_message("\"msgId\":\t\"gb\"", 60s)) << transcript();
    const std::string reply = seen.back();
    ASSERT_TRUE(is_reply(reply)) << reply;
    for (const char* part : {"\"cmd\":\t\"getDevParamRes\"", "\"fadeTime\":\t3", "\"cctCool\":\t6250",
                             "\"cctWarm\":\t2857", "\"daliGroup\":\t[0, 15]", "\"daliScene\":\t[2]"})
        EXPECT_NE(reply.find(part), std::string::npos) << part << "\n" << reply;
    EXPECT_EQ(reply.find("\"ack\""), std::string::npos) << reply;
    // The bus asked the gear one query at a time.
    EXPECT_GE(sim->count(">> A3 3A 20 00 00 04 00 00 03 A1"), 1u);
    EXPECT_GE(sim->count(">> A3 3A 20 09 00 0A 00 00 A3 80 C1 08 03 FA 03 98"), 1u);
    // What was read is stored.
    EXPECT_EQ(e2e::db_int(root.path("/DALI/devParamer.db"),
                        "select coolCCT from devParamerTable where channel = 0 and address = 1"),
              6250);

    // A silent gear is answered with what is known: after two queries without an answer the
    // read stops asking, so the request does not run into its own time-out.
    ASSERT_TRUE(sim->set_plugged(0, false, 1, false));
    sim->clear_transcript();
    ASSERT_TRUE(client.publish(
        R"({"cmd":"getDevParam","msgId":"gs","devType":"0102","channel":0,"address":1,"fromBus":true})"));
    ASSERT_TRUE(wait_message("\"msgId\":\t\"gs\"", 60s)) << transcript();
    EXPECT_NE(seen.back().find("\"cctCool\":\t6250"), std::string::npos) << seen.back();
    EXPECT_EQ(seen.back().find("\"ack\""), std::string::npos) << seen.back();
    EXPECT_EQ(sim->count(">> A3 3A 20 00 00 04 00 00 03"), 2u) << transcript();
}

}  // namespace
