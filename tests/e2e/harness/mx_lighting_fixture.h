// Fixture of the single-bus lighting end-to-end tests (groups, scenes): the real ORVANTIK-MX in
// its br-lan namespace against the simulated single-bus MCU with a dimmer (0), a
// colour-temperature gear (1) and a dimmer (2), a Paho client, and helpers that read the
// simulated gear, the frames it saw and the gateway's replies and reports.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"
#include "mx_rig.h"

namespace lighting {

// Dimmer 0, colour-temperature gear 1, dimmer 2, as an older program version stored them.
inline const std::string kMxStored =
    std::string(e2e::mx_dev_paramer_table()) +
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

class MxLightingE2E : public e2e::MxRig {
protected:
    void SetUp() override {
        rig_up(layout());
        if (HasFatalFailure()) return;
        start_gateway();
    }
    // The stored gear and the bus; a fixture with other devices gives its own.
    // Gear records the start-up loads from the stored layout (0: the fixture waits otherwise).
    virtual int stored_gear() const { return 3; }
    virtual e2e::MxRigLayout layout() const { return {.seeds = {{"/devParamer.db", kMxStored}}, .bus = kMxBus}; }
    void disconnect_client() override { client.disconnect(); }
    void start_gateway() {
        launch(gw_env);
        if (HasFatalFailure()) return;
        if (stored_gear() > 0) {
            ASSERT_TRUE(e2e::wait_until(
                [&] { return occurrences(gw.output(), "###############new channel:0") == stored_gear(); }, 30s))
                << gw.output().substr(0, 4000);
        }
        ASSERT_TRUE(client.connect());
    }
    // Publishes and waits for the next formatted reply; reports meanwhile are kept.
    std::string reply_to(const std::string& request, int ms = 15000) {
        reports.clear();
        EXPECT_TRUE(client.publish(request)) << request;
        // A status report may come formatted as well: it answers no command.
        auto answer = [](const std::string& m) {
            return is_reply(m) && m.find("\"cmd\":\t\"devStatus\"") == std::string::npos;
        };
        return client.next_matching(answer, ms, &reports);
    }
    void expect_reports(const std::vector<std::string>& want) { collect_reports(client, reports, want, 10000); }
    orvsim::ControlGear gear(uint8_t sa) { return e2e::gear_of(*sim, 0, sa); }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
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
        return begin_all(frames, [&] { return sent(); }, *sim, 10000);
    }

    std::map<std::string, std::string> gw_env;  // test knobs on top of the rig's
    PahoClient client{"e2e-mx-lighting"};
    std::vector<std::string> reports;
};

}  // namespace lighting
