// One-click runs end to end: a run stored and started over MQTT on the real ORVANTIK-QUATT walks
// the simulated gear through its steps (the long fade in DALI fade chunks), a manual control
// stops it, it is read back after a restart, and malformed commands change nothing. The main
// loop runs ten times faster than on a board, so a tick is 100 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

class QuickRunCmd : public LightingE2E {
protected:
    void prepare_root() override { gw_env["ORVANTIK_TEST_LOOP_SLEEP_US"] = "1000"; }
    std::string ack(const std::string& cmd, const std::string& msgId, bool ok) {
        return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\t" +
               (ok ? "true" : "false") + "\n}";
    }
    // The gear has been told to fade to the arc level with the fade time code.
    bool fading(uint8_t ch, uint8_t sa, uint8_t to, uint8_t code) {
        const orvsim::ControlGear g = gear(ch, sa);
        return g.fade_to == to && g.fade_time == code;
    }
    int stored_rows() { return query_int(root.path("/DALI/quickRun.db"), "select count(*) from quickRunTable;"); }
};

// Three steps on two lights of channel 0: a 100 s fade to 50 % (chunks of 90 and 10 s), then
// 2 s to full, then 1 s to off; the run cycles until it is stopped. The gear fades in real DALI
// time while the steps count the shortened ticks, so the short steps pause long enough (2 s of
// ticks) for their fades to end.
const char* kWake = R"({"cmd":"addOneClickExe","msgId":"a1","oneClickExeId":7,"name":"wake up","mode":"cycle",
    "data":[{"devType":"0101","channel":0,"address":0},{"devType":"0101","channel":0,"address":2}],
    "cycleData":[{"fadeTime":100,"pauseTime":1,"property":[{"dpid":22,"value":500}]},
                 {"fadeTime":2,"pauseTime":20,"property":[{"dpid":22,"value":1000}]},
                 {"fadeTime":1,"pauseTime":20,"property":[{"dpid":22,"value":0}]}]})";

// A short cycle on channel 1 that keeps going: the clock the other checks wait on.
const char* kBlink = R"({"cmd":"addOneClickExe","msgId":"a2","oneClickExeId":8,"name":"blink","mode":"cycle",
    "data":[{"devType":"0101","channel":1,"address":0}],
    "cycleData":[{"fadeTime":1,"pauseTime":15,"property":[{"dpid":22,"value":1000}]},
                 {"fadeTime":1,"pauseTime":15,"property":[{"dpid":22,"value":0}]}]})";

TEST_F(QuickRunCmd, StoredRunDrivesGearStepByStepStopsOnManualControlAndSurvivesRestart) {
    ASSERT_EQ(reply_to(kWake), ack("addoneClickExeRes", "a1", true));
    // First chunk of the long fade: 90 s is code 15; then the rest, 10 s, code 9.
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 229, 15) && fading(0, 2, 229, 15); }, 20s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 229, 9) && fading(0, 2, 229, 9); }, 30s)) << transcript();
    // Step 2 (2 s, code 3) reaches full, step 3 (1 s, code 1) off, then the run starts over.
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 254, 3) && level(0, 0) == 254 && level(0, 2) == 254; }, 30s));
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 0, 1) && level(0, 0) == 0 && level(0, 2) == 0; }, 30s));
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 229, 15); }, 30s)) << transcript();

    // A manual level on one of its lights stops the run, and the stop is stored.
    ASSERT_EQ(reply_to(kBlink), ack("addoneClickExeRes", "a2", true));
    reply_to(R"({"cmd":"writeDev","msgId":"w","data":[{"devType":"0101","channel":0,"address":2,"property":[{"dpid":22,"value":1000}]}]})");
    EXPECT_TRUE(e2e::wait_until(
        [&] { return query_int(root.path("/DALI/quickRun.db"), "select max(status) from quickRunTable where id=7;") == 0; },
        10s));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 2) == 254; }, 10s));
    // While the other run blinks through four rounds (longer than the stopped run's 9 s chunk),
    // nothing reaches the stopped run's lights any more.
    const orvsim::ControlGear other = gear(0, 0);
    for (int round = 0; round < 4; ++round) {
        EXPECT_TRUE(e2e::wait_until([&] { return level(1, 0) == 254; }, 20s)) << transcript();
        EXPECT_TRUE(e2e::wait_until([&] { return level(1, 0) == 0; }, 20s)) << transcript();
    }
    EXPECT_EQ(gear(0, 0).fade_to, other.fade_to);
    EXPECT_EQ(gear(0, 0).fade_start, other.fade_start);
    EXPECT_EQ(level(0, 2), 254);

    const std::string list_before = reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})");
    EXPECT_EQ(list_before, "{\n\t\"cmd\":\t\"getOneClickExeRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                               "\",\n\t\"data\":\t[{\n\t\t\t\"oneClickExeId\":\t7,\n\t\t\t\"name\":\t\"wake up\",\n"
                               "\t\t\t\"status\":\tfalse\n\t\t}, {\n\t\t\t\"oneClickExeId\":\t8,\n\t\t\t\"name\":\t\"blink\",\n"
                               "\t\t\t\"status\":\ttrue\n\t\t}]\n}");
    const std::string read_before = reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":7})");
    EXPECT_NE(read_before.find("\"cmd\":\t\"readOneClickExeRes\""), std::string::npos) << read_before;

    restart_gateway();
    EXPECT_EQ(reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})"), list_before);
    EXPECT_EQ(reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":7})"), read_before);
    // The run that was on runs again; the stopped one starts from its first step when enabled.
    EXPECT_TRUE(e2e::wait_until([&] { return level(1, 0) == 254; }, 20s)) << transcript();
    ASSERT_EQ(reply_to(R"({"cmd":"enableOneClickExe","msgId":"e","oneClickExeId":7})"), ack("enableOneClickExeRes", "e", true));
    EXPECT_TRUE(e2e::wait_until([&] { return fading(0, 0, 229, 15) && fading(0, 2, 229, 15); }, 20s)) << transcript();
    ASSERT_EQ(reply_to(R"({"cmd":"enableOneClickExe","msgId":"d","oneClickExeId":7,"value":false})"),
              ack("enableOneClickExeRes", "d", true));
    ASSERT_EQ(reply_to(R"({"cmd":"setOneClickExeName","msgId":"n","oneClickExeId":8,"name":"it's blinking"})"),
              ack("setOneClickExeNameRes", "n", true));
    EXPECT_NE(reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":8})").find("\"name\":\t\"it's blinking\""),
              std::string::npos);
    // Taking the only light out of a run deletes the run.
    ASSERT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"x","oneClickExeId":8,"data":[{"devType":"0101","channel":1,"address":0}]})"),
              ack("deleteOneClickExeRes", "x", true));
    EXPECT_EQ(query_int(root.path("/DALI/quickRun.db"), "select count(*) from quickRunTable where id=8;"), 0);
}

TEST_F(QuickRunCmd, MalformedCommandsChangeNothing) {
    ASSERT_EQ(reply_to(kBlink), ack("addoneClickExeRes", "a2", true));
    const int rows = stored_rows();
    const std::string list = reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})");
    const std::string read = reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":8})");
    const std::string obj = R"("data":[{"devType":"0101","channel":1,"address":0}])";
    const std::string step = R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":1}]}])";
    auto add = [&](const std::string& head, const std::string& data, const std::string& steps) {
        return R"({"cmd":"addOneClickExe","msgId":"m",)" + head + "," + data + "," + steps + "}";
    };
    const std::string ok_head = R"("oneClickExeId":8,"name":"x","mode":"single")";
    const std::string bad_adds[] = {
        add(R"("oneClickExeId":8,"name":"x","mode":"loop")", obj, step),
        add(R"("oneClickExeId":0,"name":"x","mode":"single")", obj, step),
        add(R"("oneClickExeId":65536,"name":"x","mode":"single")", obj, step),
        add(R"("oneClickExeId":8,"name":7,"mode":"single")", obj, step),
        add(R"("oneClickExeId":8,"name":")" + std::string(64, 'n') + R"(","mode":"single")", obj, step),
        add(ok_head, R"("data":[])", step),
        add(ok_head, R"("data":[{"devType":"0101","channel":4,"address":0}])", step),
        add(ok_head, R"("data":[{"devType":"101","channel":1,"address":0}])", step),
        add(ok_head, R"("data":[{"devType":"01G1","channel":1,"address":0}])", step),
        add(ok_head, obj, R"("cycleData":[])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":0,"pauseTime":1,"property":[{"dpid":22,"value":1}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1801,"property":[{"dpid":22,"value":1}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":21,"value":255}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":1001}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":23,"value":999}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":24,"value":"0001000200F"}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":20,"value":true}]}])"),
        add(ok_head, obj, R"("cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":"1"}]}])"),
    };
    for (const auto& r : bad_adds) EXPECT_EQ(reply_to(r), ack("addoneClickExeRes", "m", false)) << r;
    const std::pair<std::string, std::string> bad_others[] = {
        {R"({"cmd":"deleteOneClickExe","msgId":"m","oneClickExeId":0})", "deleteOneClickExeRes"},
        {R"({"cmd":"deleteOneClickExe","msgId":"m","oneClickExeId":9})", "deleteOneClickExeRes"},
        // 65544 is not 8 (its low 16 bits): out of range, not another run's id.
        {R"({"cmd":"deleteOneClickExe","msgId":"m","oneClickExeId":65544})", "deleteOneClickExeRes"},
        {R"({"cmd":"enableOneClickExe","msgId":"m","oneClickExeId":65544,"value":false})", "enableOneClickExeRes"},
        // One unreadable element: no element is removed.
        {R"({"cmd":"deleteOneClickExe","msgId":"m","oneClickExeId":8,"data":[{"devType":"0101","channel":1,"address":0},{"devType":"0101"}]})",
         "deleteOneClickExeRes"},
        {R"({"cmd":"deleteOneClickExe","msgId":"m","oneClickExeId":8,"data":[{"devType":"0101","channel":1,"address":5}]})",
         "deleteOneClickExeRes"},
        {R"({"cmd":"enableOneClickExe","msgId":"m","oneClickExeId":"8"})", "enableOneClickExeRes"},
        {R"({"cmd":"setOneClickExeName","msgId":"m","oneClickExeId":8})", "setOneClickExeNameRes"},
        {R"({"cmd":"setOneClickExeName","msgId":"m","oneClickExeId":9,"name":"y"})", "setOneClickExeNameRes"},
    };
    for (const auto& [r, cmd] : bad_others) EXPECT_EQ(reply_to(r), ack(cmd, "m", false)) << r;
    // An unknown run is read as nothing at all: the next reply is the list's.
    ASSERT_TRUE(client.publish(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":9})"));
    EXPECT_EQ(reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})"), list);
    EXPECT_EQ(reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":8})"), read);
    EXPECT_EQ(stored_rows(), rows);
}

TEST_F(QuickRunCmd, AutomationOutputStartsARun) {
    // A single run ends itself after its step; the light is then switched off by hand.
    const std::string once = R"({"cmd":"addOneClickExe","msgId":"a3","oneClickExeId":5,"name":"once","mode":"single",
        "data":[{"devType":"0101","channel":1,"address":2}],
        "cycleData":[{"fadeTime":1,"pauseTime":15,"property":[{"dpid":22,"value":1000}]}]})";
    ASSERT_EQ(reply_to(once), ack("addoneClickExeRes", "a3", true));
    EXPECT_TRUE(e2e::wait_until(
        [&] { return query_int(root.path("/DALI/quickRun.db"), "select max(status) from quickRunTable where id=5;") == 0; },
        20s));
    reply_to(R"({"cmd":"writeDev","msgId":"w","data":[{"devType":"0101","channel":1,"address":2,"property":[{"dpid":20,"value":false}]}]})");
    ASSERT_TRUE(e2e::wait_until([&] { return level(1, 2) == 0; }, 10s));
    // A rule whose output is the run: when it fires at the next minute, the run goes on again.
    const std::string rule = std::string(R"({"cmd":"createAutomation","msgId":"c1","autoMateId":4,"name":"start run",
        "inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeRange":[{"value":["0000","173B"]}]}],
        "outputObj":[{"devType":"0801","channel":0,"address":5,"gwSnObj":")") + kSn +
                             R"(","property":[{"dpid":20,"value":true}]}]})";
    EXPECT_NE(reply_to(rule).find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(1, 2) == 254; }, 90s)) << transcript();
}

}  // namespace
