// Single-bus panel commands end to end: a Paho client configures a DALI-2 push-button panel on
// the real ORVANTIK-MX against the simulated single-bus MCU (its key timings and event filter
// reach the simulated input device), reads it back, finds it again after a restart, and the
// simulated panel's key presses then switch and dim the simulated lamp. Malformed commands change
// nothing; deleting every target removes the panel.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"
#include "mx_rig.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// A dimmer at short address 1, as a search stored it.
const std::string kStored =
    std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,1,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";

// The lamp, and a two-button panel at short address 6.
const char* kBus = R"({"buses":[{"channel":0,"gear":[{"short":1,"type":6,"level":0}],
    "inputs":[{"short":6,"instances":[1,1]}]}]})";

const std::string kPanel = R"("devType":"0304","channel":0,"address":6,"gwSn":")" + kSn + "\"";

// A command's answer (its name ends in "Res"), not a status report.
bool is_answer(const std::string& m) {
    return is_reply(m) && m.find("Res\",") != std::string::npos && m.find("Res\",") < m.find('\n', 2);
}

class MxPanelCmd : public e2e::MxRig {
protected:
    void SetUp() override {
        rig_up({.seeds = {{"/devParamer.db", kStored}}, .bus = kBus});
        if (HasFatalFailure()) return;
        start_gateway();
    }
    void disconnect_client() override { client.disconnect(); }
    void start_gateway() {
        launch({}, 60s);
        if (HasFatalFailure()) return;
        // The start-up bus search holds the link and drops what is written meanwhile: the test
        // drives the line once that traffic is over (the poll that follows leaves gaps).
        sim->wait_quiet(1500, 60000);
        ASSERT_TRUE(client.connect());
    }
    void restart() {
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    // Publishes and waits for the next formatted reply (reports are skipped).
    std::string reply_to(const std::string& request, int ms = 15000) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_answer, ms);
    }
    std::string read_key(int keyNo, int dpid) {
        return reply_to(R"({"cmd":"readPanel","msgId":"r",)" + kPanel + ",\"keyNo\":" + std::to_string(keyNo) +
                        ",\"dpid\":" + std::to_string(dpid) + "}");
    }
    std::string args() { return reply_to(R"({"cmd":"getPanelArg","msgId":"g",)" + kPanel + "}"); }
    int rows(const char* table) {
        return query_int(root.path("/panel.db"), std::string("select count(*) from ") + table);
    }
    uint8_t level() { return e2e::level_of(*sim, 0, 1); }
    orvsim::InputInstance instance(uint8_t n) {
        orvsim::InputInstance i;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { i = b.inputs[0].inst[n]; });
        return i;
    }
    std::string transcript() {
        std::string t;
        for (const std::string& l : sim->transcript_text()) t += l + "\n";
        return t;
    }
    bool level_becomes(uint8_t want) {
        return e2e::wait_until([&] { return level() == want; }, 15s);
    }

    PahoClient client{"e2e-mx-panel"};
};

std::string ack(const std::string& cmd, const std::string& msgId, const std::string& gwSn, const std::string& tail,
                bool ok) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"gwSn\":\t\"" + gwSn + "\",\n\t\"msgId\":\t\"" + msgId +
           "\",\n\t\"devType\":\t\"0304\",\n\t\"address\":\t6,\n\t\"channel\":\t0" + tail + ",\n\t\"ack\":\t" +
           (ok ? "true" : "false") + "\n}";
}

// Reads without "gwSn" name no stored panel, but the replies name the panel that was asked for.
TEST_F(MxPanelCmd, ReadsWithoutGwSnAnswerForThePanelAsRequested) {
    const std::string panel = R"("devType":"0304","channel":0,"address":6)";
    for (const std::string& req : {R"({"cmd":"readPanel","msgId":"r",)" + panel + R"(,"keyNo":1,"dpid":1})",
                                   R"({"cmd":"getPanelArg","msgId":"g",)" + panel + "}"}) {
        SCOPED_TRACE(req);
        const std::string r = reply_to(req);
        ASSERT_FALSE(r.empty());
        EXPECT_NE(r.find("\"devType\":\t\"0304\""), std::string::npos) << r;
        EXPECT_NE(r.find("\"address\":\t6"), std::string::npos) << r;
        EXPECT_NE(r.find("\"channel\":\t0"), std::string::npos) << r;
    }
}

TEST_F(MxPanelCmd, ConfigureReadRestartPressAndDelete) {
    // Key 1: short press toggles the lamp. Key 2: long press dims it up or down.
    EXPECT_EQ(reply_to(R"({"cmd":"addPanelObj","msgId":"a1","type":2,)" + kPanel +
                       R"(,"data":{"dpid":1,"keyNo":1,"mode":128,"outObj":[{"devType":"0101","channel":0,
                       "address":1,"gwSnObj":")" + kSn + R"(","property":[{"dpid":20,"value":true}]}]}})"),
              ack("addPanelObjRes", "a1", kSn, ",\n\t\"dpid\":\t1,\n\t\"keyNo\":\t1", true));
    EXPECT_EQ(reply_to(R"({"cmd":"addPanelObj","msgId":"a2","type":2,)" + kPanel +
                       R"(,"data":{"dpid":2,"keyNo":2,"mode":128,"outObj":[{"devType":"0101","channel":0,
                       "address":1,"gwSnObj":")" + kSn + R"(","property":[{"dpid":25,"value":10},
                       {"dpid":26,"value":10},{"dpid":24,"value":"007803E801F4"}]}]}})"),
              ack("addPanelObjRes", "a2", kSn, ",\n\t\"dpid\":\t2,\n\t\"keyNo\":\t2", true));
    EXPECT_EQ(rows("objTable"), 2);

    // Timings and keys: the press timers are a tenth of the times (3000 ms is more than the
    // device's 255 can hold: the longest it can), and each enabled key's instance is told to
    // report short, double and long presses.
    sim->clear_transcript();
    EXPECT_EQ(reply_to(R"({"cmd":"setPanelArg","msgId":"s","type":2,)" + kPanel +
                       R"(,"paramer":{"shortPressTime":500,"doublePressTime":400,"longPressTime":3000},
                       "data":[{"keyNo":1,"enable":true,"value":{"dpid":1,"mode":128}},
                               {"keyNo":2,"enable":true,"value":{"dpid":2,"mode":128}}]})"),
              ack("setPanelArgRes", "s", kSn, ",\n\t\"type\":\t2", true));
    // The last frame: key 2 (instance 1) gets its filter.
    ASSERT_TRUE(e2e::wait_until([&] { return transcript().find("C1 30 7C 0D 01 68") != std::string::npos; }, 30s))
        << transcript();
    EXPECT_EQ(instance(1).event_filter, 0x7C);
    EXPECT_EQ(instance(0).event_filter, 0x7C);
    EXPECT_EQ(instance(0).event_scheme, 2);
    std::string timers;
    for (const std::string& l : sim->transcript_text())
        if (l.find("C1 30 32") != std::string::npos || l.find("C1 30 28") != std::string::npos ||
            l.find("C1 30 FF") != std::string::npos)
            timers += l + "\n";
    EXPECT_NE(timers.find("C1 30 32"), std::string::npos) << timers;  // 50
    EXPECT_NE(timers.find("C1 30 28"), std::string::npos) << timers;  // 40
    EXPECT_NE(timers.find("C1 30 FF"), std::string::npos) << timers;  // 255

    const std::string key1 = read_key(1, 1);
    EXPECT_NE(key1.find("\"type\":\t2"), std::string::npos) << key1;
    EXPECT_NE(key1.find("\"enable\":\ttrue"), std::string::npos) << key1;
    EXPECT_NE(key1.find("\"mode\":\t128"), std::string::npos) << key1;
    EXPECT_NE(key1.find("\"devType\":\t\"0101\""), std::string::npos) << key1;
    EXPECT_NE(key1.find("\"dpid\":\t20,\n\t\t\t\t\t\t\"dataType\":\t\"bool\",\n\t\t\t\t\t\t\"value\":\ttrue"),
              std::string::npos)
        << key1;
    const std::string key2 = read_key(2, 2);
    EXPECT_NE(key2.find("\"value\":\t\"007803E801F4\""), std::string::npos) << key2;
    const std::string arg = args();
    for (const char* part : {"\"shortPressTime\":\t500", "\"doublePressTime\":\t400", "\"longPressTime\":\t3000",
                             "\"type\":\t772"})
        EXPECT_NE(arg.find(part), std::string::npos) << part << "\n" << arg;

    restart();
    EXPECT_EQ(read_key(1, 1), key1);
    EXPECT_EQ(read_key(2, 2), key2);
    EXPECT_EQ(args(), arg);

    // Key 1 on the simulated panel: on (never on before: full level), off, on.
    for (uint8_t want : {254, 0, 254}) {
        ASSERT_EQ(sim->press_button(0, 6, 0, "short"), 1);  // only the short press passes the filter
        EXPECT_TRUE(level_becomes(want)) << int(want) << " got " << int(level());
    }
    // Key 2 held: dims up (DALI UP at the maximum keeps 254), then after its release the next
    // hold dims down.
    sim->clear_transcript();
    ASSERT_GT(sim->press_button(0, 6, 1, "long", 2), 0);
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& t) {
            for (const auto& l : t)
                if (l.text.find(">> A1 1A 06 03 00 04 00 01 03 01") == 0) return true;
            return false;
        },
        15000));
    ASSERT_GT(sim->press_button(0, 6, 1, "long", 2), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return level() < 254; }, 15s)) << int(level());

    // Malformed commands change nothing; each is refused, not answered (no "data" object), or
    // (a deletion whose only target cannot be used) answered with nothing deleted.
    const int objs = rows("objTable"), keys = rows("keyTable"), entries = rows("dpidTable"),
              panels = rows("panelTable"), timings = rows("panelParamerTable");
    const std::string before = read_key(1, 1);
    const std::string target = R"({"devType":"0101","channel":0,"address":1,"gwSnObj":")" + kSn +
                               R"(","property":[{"dpid":20,"value":false}]})";
    struct Bad {
        const char* what;
        std::string request;
        std::string reply;  // "" when none
    };
    const std::string add_no = ack("addPanelObjRes", "x", kSn, ",\n\t\"dpid\":\t1,\n\t\"keyNo\":\t1", false);
    const Bad bad[] = {
        {"panel type not hexadecimal",
         R"({"cmd":"addPanelObj","msgId":"x","devType":"03G4","channel":0,"address":6,"gwSn":")" + kSn +
             R"(","data":{"dpid":1,"keyNo":1,"outObj":[)" + target + "]}}",
         ""},
        {"panel address beyond 63",
         R"({"cmd":"addPanelObj","msgId":"x","devType":"0304","channel":0,"address":64,"gwSn":")" + kSn +
             R"(","data":{"dpid":1,"keyNo":1,"outObj":[)" + target + "]}}",
         ""},
        {"targets not an array",
         R"({"cmd":"addPanelObj","msgId":"x",)" + kPanel + R"(,"data":{"dpid":1,"keyNo":1,"outObj":"all"}})", add_no},
        {"data not an object", R"({"cmd":"addPanelObj","msgId":"x",)" + kPanel + R"(,"data":[1]})", "none"},
        {"delete with only an unusable target",
         R"({"cmd":"delPanelObj","msgId":"x",)" + kPanel +
             R"(,"data":{"dpid":1,"keyNo":1,"outObj":[{"devType":"01","channel":0,"address":1,"gwSnObj":")" +
             kSn + R"("}]}})",
         ack("delPanelObjRes", "x", kSn, ",\n\t\"dpid\":\t1,\n\t\"keyNo\":\t1", true)},
        {"key settings without a key number",
         R"({"cmd":"setPanelArg","msgId":"x",)" + kPanel +
             R"(,"paramer":{"shortPressTime":100},"data":[{"enable":false,"value":{"dpid":1,"mode":0}}]})",
         ack("setPanelArgRes", "x", kSn, ",\n\t\"type\":\t1", false)},
        {"timings not an object",
         R"({"cmd":"setPanelArg","msgId":"x",)" + kPanel + R"(,"paramer":[100],"data":[]})",
         ack("setPanelArgRes", "x", kSn, ",\n\t\"type\":\t1", false)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        sim->clear_transcript();
        EXPECT_TRUE(client.publish(b.request));
        // Replies come in order: those before the answer to this read belong to the request.
        EXPECT_TRUE(client.publish(R"({"cmd":"getPanelArg","msgId":"after",)" + kPanel + "}"));
        std::vector<std::string> got;
        client.next_matching(
            [&](const std::string& m) {
                if (!is_answer(m)) return false;
                if (m.find("\"getPanelArgRes\"") != std::string::npos) return true;
                got.push_back(m);
                return false;
            },
            15000);
        if (b.reply == "none") {
            EXPECT_TRUE(got.empty()) << got.front();
        } else if (b.reply.empty()) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got[0].find("\"ack\":\tfalse"), std::string::npos) << got[0];
        } else {
            EXPECT_EQ(got, std::vector<std::string>{b.reply});
        }
        EXPECT_EQ(rows("objTable"), objs);
        EXPECT_EQ(rows("keyTable"), keys);
        EXPECT_EQ(rows("dpidTable"), entries);
        EXPECT_EQ(rows("panelTable"), panels);
        EXPECT_EQ(rows("panelParamerTable"), timings);
        EXPECT_EQ(read_key(1, 1), before);
        EXPECT_EQ(sim->count(">> A1 1A C0"), 0u) << "no DALI-2 frame";
    }
    EXPECT_NE(args().find("\"shortPressTime\":\t500"), std::string::npos);

    // Deleting every target of both entries removes the entries, keys and the panel.
    for (int k : {1, 2})
        EXPECT_EQ(reply_to(R"({"cmd":"delPanelObj","msgId":"d",)" + kPanel + ",\"data\":{\"dpid\":" +
                           std::to_string(k) + ",\"keyNo\":" + std::to_string(k) + ",\"outObj\":[]}}"),
                  ack("delPanelObjRes", "d", kSn,
                      ",\n\t\"dpid\":\t" + std::to_string(k) + ",\n\t\"keyNo\":\t" + std::to_string(k), true));
    for (const char* t : {"objTable", "dpidTable", "keyTable", "panelTable"}) EXPECT_EQ(rows(t), 0) << t;
    const std::string gone = read_key(1, 1);
    for (const char* part : {"\"type\":\t1", "\"enable\":\tfalse", "\"mode\":\t255", "\"outObj\":\t[]"})
        EXPECT_NE(gone.find(part), std::string::npos) << part << "\n" << gone;
}

}  // namespace
