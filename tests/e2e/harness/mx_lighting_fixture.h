// Fixture of the single-bus lighting end-to-end tests (groups, scenes): the real ORVANTIK-MX in
// its br-lan namespace against the simulated single-bus MCU with a dimmer (0), a
// colour-temperature gear (1) and a dimmer (2), a Paho client, and helpers that read the
// simulated gear, the frames it saw and the gateway's replies and reports.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"

namespace lighting {

// Dimmer 0, colour-temperature gear 1, dimmer 2, as an older program version stored them.
inline const char* kMxStored =
    "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,"
    "powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,systemFailCCT int,"
    "coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,standbyPower float,maxPower float,powerHSV text,"
    "systemFailHSV text,runningTime int,tempMax int,sn text);"
    "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,258,1,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";

inline const char* kMxBus = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":6,"level":0}]}]})";

inline int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

inline std::string res(const std::string& cmd, const std::string& msgId, const std::string& keys, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn + "\"" + keys +
           ",\n\t\"ack\":\t" + (ack ? "true" : "false") + "\n}";
}

class MxLightingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(e2e::mx_binary().empty());
        ASSERT_TRUE(e2e::brlan_setup("00:1a:2b:3c:4d:5e", true));
        root.add_stub("/etc/init.d/brisvelScript");
        root.mkdir("/tmp");
        root.mkdir("/usr");
        root.mkdir("/dev");
        // Plain broker logins: the test client connects without credentials.
        root.write_file("/usr/enableDebug.json", R"([{"debugType":"enableUdpEncrypt","deugValue":0}])");
        exec(root.path("/devParamer.db"), kMxStored);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(kMxBus, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start_gateway();
    }
    void TearDown() override {
        EXPECT_TRUE(gw.running());
        if (HasFailure()) {
            const std::string out = gw.output();
            std::cerr << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
        }
        client.disconnect();
        gw.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    void start_gateway() {
        ASSERT_TRUE(gw.start(root, e2e::mx_binary(), {},
                             {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}, {"ORVANTIK_TEST_UART_INIT_WAIT_US", "0"},
                              {"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}}));
        ASSERT_TRUE(e2e::wait_until([&] { return occurrences(gw.output(), "###############new channel:0") == 3; }, 30s))
            << gw.output().substr(0, 4000);
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s)) << gw.output().substr(0, 4000);
        ASSERT_TRUE(e2e::wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; }, 30s));
        ASSERT_TRUE(client.connect());
    }
    // Publishes and waits for the next formatted reply; reports meanwhile are kept.
    std::string reply_to(const std::string& request, int ms = 15000) {
        reports.clear();
        EXPECT_TRUE(client.publish(request)) << request;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::string m = client.receive(100);
            if (m.empty()) continue;
            // A status report may come formatted as well: it answers no command.
            if (is_reply(m) && m.find("\"cmd\":\t\"devStatus\"") == std::string::npos) return m;
            reports.push_back(m);
        }
        return "";
    }
    void expect_reports(const std::vector<std::string>& want) {
        auto all_in = [&] {
            for (auto& r : want)
                if (!has(reports, r)) return false;
            return true;
        };
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!all_in() && std::chrono::steady_clock::now() < end) {
            std::string m = client.receive(100);
            if (!m.empty()) reports.push_back(m);
        }
        for (auto& r : want) EXPECT_TRUE(has(reports, r)) << r;
    }
    orvsim::ControlGear gear(uint8_t sa) {
        orvsim::ControlGear g;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { g = *b.find(sa); });
        return g;
    }
    uint8_t level(uint8_t sa) {
        uint8_t l = 0;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
        return l;
    }
    // The gateway's DALI traffic frames since the last clear, without CRC and end pair.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& l : sim->transcript_text())
            if (l.rfind(">> A1 1A 06", 0) == 0 || l.rfind(">> A1 1A 08", 0) == 0 || l.rfind(">> A1 1A 09", 0) == 0 || l.rfind(">> A1 1A 31", 0) == 0 ||
                l.rfind(">> A1 1A 32", 0) == 0 || l.rfind(">> A1 1A 33", 0) == 0)
                out.push_back(l.substr(3, l.size() - 3 - 12));
        return out;
    }
    bool sent_all(const std::vector<std::string>& frames) {
        return sim->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>&) {
                auto s = sent();
                for (auto& f : frames) {
                    bool found = false;
                    for (auto& x : s) found = found || x.rfind(f, 0) == 0;
                    if (!found) return false;
                }
                return true;
            },
            10000);
    }

    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    PahoClient client{"e2e-mx-lighting"};
    std::vector<std::string> reports;
};

}  // namespace lighting
