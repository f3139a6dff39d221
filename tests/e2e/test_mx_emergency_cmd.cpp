// Single-bus emergency lighting end to end: a Paho client commands the real ORVANTIK-MX against
// simulated device-type-1 gear on the single-bus MCU. Settings and tests reach the gear as DT1
// frames, the query round reads the gear's values back into the replies, emergency groups are
// formed and listed, a test plan programs the gear's timing and survives a restart; malformed
// commands change nothing.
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

const char* kBus = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":1,"test_ms":300},{"short":1,"type":1,"test_ms":300},{"short":2,"type":6,"level":0}]}]})";

std::string head(const std::string& cmd, const std::string& msgId) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn + "\"";
}

std::string ack(const std::string& cmd, const std::string& msgId, bool ok) {
    return head(cmd, msgId) + ",\n\t\"ack\":\t" + (ok ? "true" : "false") + "\n}";
}

std::string b(bool v) { return v ? "true" : "false"; }

// The failure object as the reply prints it at the given indent; bit i of bits is the i-th
// member in reply order (control gear, battery, lamp, two time-outs, two test failures).
std::string failure_obj(uint8_t bits, const std::string& in) {
    const char* names[] = {"controGearFailure",  "batteryFaliure",      "lampFailure",        "functionTestTimeout",
                           "durationTestTimeout", "functionTestFailure", "durationTestFailure"};
    std::string s = "{";
    for (int i = 0; i < 7; ++i)
        s += std::string(i ? "," : "") + "\n" + in + "\t\"" + names[i] + "\":\t" + b((bits >> i) & 1);
    return s + "\n" + in + "}";
}

std::string failure_reply(int addr, uint8_t bits) {
    return head("getEmergencyFailureRes", "f") + ",\n\t\"devType\":\t\"0107\",\n\t\"channel\":\t0,\n\t\"address\":\t" +
           std::to_string(addr) + ",\n\t\"failureStatus\":\t" + failure_obj(bits, "\t") + "\n}";
}

class MxEmergencyCmd : public e2e::MxRig {
protected:
    void SetUp() override {
        // Plain broker logins; the system routine, which runs the query round, stays on.
        rig_up({.debug = R"([{"debugType":"enableUdpEncrypt","deugValue":0},)"
                         R"({"debugType":"enableSystemTimer","deugValue":1}])",
                .seeds = {},
                .bus = kBus});
        if (HasFatalFailure()) return;
        start_gateway();
    }
    void disconnect_client() override { client.disconnect(); }
    void start_gateway() {
        launch({{"ORVANTIK_TEST_EMERGENCY_ROUND_CALLS", "20"}});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.connect());
    }
    void restart_gateway() {
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    std::string reply_to(const std::string& request) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_reply, 15000);
    }
    std::string set(int addr, const std::string& property) {
        return reply_to(R"({"cmd":"setEmergency","msgId":"s","data":[{"channel":0,"address":)" + std::to_string(addr) +
                        R"(}],"property":)" + property + "}");
    }
    orvsim::ControlGear::Emergency em(uint8_t sa) {
        orvsim::ControlGear::Emergency e;
        sim->with_bus(0, [&](orvsim::DaliBus& bus, uint64_t) { e = bus.find(sa)->em; });
        return e;
    }
    bool gear_is(uint8_t sa, const std::function<bool(const orvsim::ControlGear::Emergency&)>& pred) {
        return e2e::wait_until([&] { return pred(em(sa)); }, 10s);
    }
    // The gateway's DT1 command frames (1F 02 with ENABLE DEVICE TYPE 1) since the last clear,
    // without CRC and end pair.
    std::vector<std::string> dt1_frames() {
        std::vector<std::string> out;
        for (auto& l : sim->transcript_text())
            if (l.rfind(">> A1 1A 1F 02", 0) == 0 && l.find(" C1 01 ") != std::string::npos)
                out.push_back(l.substr(3, l.size() - 3 - 12));
        return out;
    }
    std::string params(int addr, const std::string& fields) {
        return reply_to(R"({"cmd":"getEmergencyPramers","msgId":"p","channel":0,"address":)" + std::to_string(addr) +
                        R"(,"data":)" + fields + "}");
    }

    PahoClient client{"e2e-mx-emergency"};
};

TEST_F(MxEmergencyCmd, SettingsAndTestsReachTheGearAndTheQueryRoundReadsThemBack) {
    sim->clear_transcript();
    EXPECT_EQ(set(0, R"({"emergencyMode":"INHIBIT"})"), ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(0, [](auto& e) { return e.inhibit; }));
    EXPECT_EQ(dt1_frames(), std::vector<std::string>{"A1 1A 1F 02 00 08 00 00 C1 01 01 E1 01 E1"});
    EXPECT_EQ(set(0, R"({"emergencyMode":"REST"})"), ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(0, [](auto& e) { return !e.inhibit; }));

    // The duration interval is at most 97 weeks. Both test timings share the gear's one delay
    // register, so the function test timing comes last.
    EXPECT_EQ(set(1, R"({"durationIntervalTime":120})"), ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(1, [](auto& e) { return e.duration_interval == 97; }));
    // Level, execution time-out, prolong time (30 minutes: 60 half-minutes) and the function
    // test timing (1:01 -> five 15-minute units, every 14 days), in one request.
    EXPECT_EQ(set(1, R"({"emergencyLevel":"0x80","testExecutionTimeout":3,"restoredContinueTime":30,)"
                     R"("functionTestDelayTime":"1:01","functionTestIntervalTime":14})"),
              ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(1, [](auto& e) {
        return e.level == 0x80 && e.timeout == 3 && e.prolong == 60 && e.delay == 5 && e.function_interval == 14;
    })) << ::testing::PrintToString(dt1_frames());
    // 200 minutes is beyond the gear's range: the most it takes.
    EXPECT_EQ(set(1, R"({"restoredContinueTime":200})"), ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(1, [](auto& e) { return e.prolong == 254; }));
    // PERFORM DTR SELECTED FUNCTION and a raw DT1 configuration command with DTR.
    sim->clear_transcript();
    EXPECT_EQ(set(0, R"({"dt1PerformDtr0":1,"dt1PerformDtr1":2})"), ack("setEmergencyRes", "s", true));
    EXPECT_EQ(set(0, R"({"dt1ConfigCommand":239,"dtr":8})"), ack("setEmergencyRes", "s", true));
    ASSERT_TRUE(gear_is(0, [](auto& e) { return e.prolong == 8; }));
    EXPECT_EQ(dt1_frames(), (std::vector<std::string>{"A1 1A 1F 02 00 0C 00 00 A3 01 C3 02 C1 01 01 FE 01 FE",
                                                      "A1 1A 1F 02 00 0A 00 00 A3 08 C1 01 01 EF 01 EF"}));

    // Tests at the gear: unit 1's battery fails its duration test; the round reads both units.
    ASSERT_TRUE(sim->set_emergency_fault(0, 1, false, true));
    EXPECT_EQ(set(0, R"({"requestFunctionTest":true})"), ack("setEmergencyRes", "s", true));
    EXPECT_EQ(set(1, R"({"requestDurationTest":true})"), ack("setEmergencyRes", "s", true));
    const std::string failed = failure_reply(1, 1 << 1 | 1 << 6);  // battery, duration test failed
    ASSERT_TRUE(e2e::wait_until(
        [&] { return reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":1})") == failed; },
        60s))
        << reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":1})");
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":0})"), failure_reply(0, 0));
    const std::string want1 =
        head("getEmergencyPramersRes", "p") +
        ",\n\t\"devType\":\t\"0107\",\n\t\"channel\":\t0,\n\t\"address\":\t1,\n\t\"data\":\t[{\n\t\t\t\"batteryLevel\":\t0,"
        "\n\t\t\t\"durationTestResualt\":\t60,\n\t\t\t\"emergencyLevel\":\t128,\n\t\t\t\"emergencyPhyMinLevel\":\t1,"
        "\n\t\t\t\"emergencyPhyMaxLevel\":\t254,\n\t\t\t\"ratedDuration\":\t180,\n\t\t\t\"functionTestDelay\":\t\"1:15\","
        "\n\t\t\t\"prolongTime\":\t\"2:07\"\n\t\t}]\n}";
    const char* fields = R"(["batteryLevel","durationTestResualt","emergencyLevel","emergencyPhyMinLevel",)"
                         R"("emergencyPhyMaxLevel","ratedDuration","functionTestDelay","prolongTime"])";
    ASSERT_TRUE(e2e::wait_until([&] { return params(1, fields) == want1; }, 30s)) << params(1, fields);
    // Only the next times when they are asked for; a unit that is not online gives an empty object.
    const std::string next = params(1, R"(["nextTime"])");
    EXPECT_NE(next.find("\"functionTestNextTime\":\t\"20"), std::string::npos) << next;
    EXPECT_NE(next.find("\"durationTestNextTime\":\t\"20"), std::string::npos) << next;
    EXPECT_EQ(next.find("batteryLevel"), std::string::npos) << next;
    EXPECT_EQ(params(9, "[]"), head("getEmergencyPramersRes", "p") +
                                   ",\n\t\"devType\":\t\"0107\",\n\t\"channel\":\t0,\n\t\"address\":\t9,\n\t\"data\":\t[{"
                                   "\n\t\t}]\n}");
}

TEST_F(MxEmergencyCmd, GroupsAndTestPlansProgramTheGearAndPlansSurviveARestart) {
    // Members on another channel than the first are left out; this gateway has one bus. Lists
    // come newest first.
    EXPECT_EQ(reply_to(R"({"cmd":"addEmergencyGroup","msgId":"g","groupId":3,"name":"stairs",)"
                       R"("data":[{"channel":0,"address":0},{"channel":1,"address":2},{"channel":0,"address":1}]})"),
              ack("addEmergencyGroupRes", "g", true));
    EXPECT_EQ(reply_to(R"({"cmd":"addEmergencyGroup","msgId":"g","groupId":4,"name":"exit",)"
                       R"("data":[{"channel":0,"address":1}]})"),
              ack("addEmergencyGroupRes", "g", true));
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyGroup","msgId":"l"})"),
              head("getEmergencyGroupRes", "l") +
                  ",\n\t\"group\":\t[{\n\t\t\t\"channel\":\t0,\n\t\t\t\"data\":\t[{\n\t\t\t\t\t\"name\":\t\"exit\","
                  "\n\t\t\t\t\t\"groupId\":\t4\n\t\t\t\t}, {\n\t\t\t\t\t\"name\":\t\"stairs\",\n\t\t\t\t\t\"groupId\":\t3"
                  "\n\t\t\t\t}]\n\t\t}]\n}");
    const std::string infor = reply_to(R"({"cmd":"getEmergencyGroupInfor","msgId":"i","groupId":3})");
    EXPECT_NE(infor.find("\"groupId\":\t3"), std::string::npos) << infor;
    EXPECT_NE(infor.find("\"name\":\t\"stairs\""), std::string::npos) << infor;
    EXPECT_NE(infor.find("\"data\":\t[{\n\t\t\t\"devType\":\t\"0107\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1\n"
                         "\t\t}, {\n\t\t\t\"devType\":\t\"0107\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0\n\t\t}]"),
              std::string::npos)
        << infor;
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyGroupInfor","msgId":"i","groupId":77})"),
              head("getEmergencyGroupInforRes", "i") + ",\n\t\"groupId\":\t77,\n\t\"data\":\t[]\n}");
    // A request without "msgId" gets an empty one.
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyGroupInfor","groupId":77})"),
              head("getEmergencyGroupInforRes", "") + ",\n\t\"groupId\":\t77,\n\t\"data\":\t[]\n}");

    // A monthly function test for group 3 (every unit: broadcast) and a half-yearly duration test
    // for group 4 (unit 1 alone), which starts in the past. This gateway never puts units into
    // DALI groups, so group 4 is reached unit by unit.
    EXPECT_EQ(reply_to(R"({"cmd":"setEmergencyTestPlan","msgId":"t","data":[)"
                       R"({"id":7,"name":"monthly","startTime":"2031-03-04 05:06","testMethod":"functionTest",)"
                       R"("testInterval":"Monthly","groupId":[3]},)"
                       R"({"id":8,"name":"half-yearly","startTime":"2001-01-01 00:00","testMethod":"durationTest",)"
                       R"("testInterval":"Semiyearly","groupId":[4]}]})"),
              ack("setEmergencyTestPlanRes", "t", true));
    ASSERT_TRUE(gear_is(1, [](auto& e) { return e.function_interval == 30 && e.duration_interval == 26; }));
    ASSERT_TRUE(gear_is(0, [](auto& e) { return e.function_interval == 30; }));
    EXPECT_EQ(em(0).duration_interval, 52);
    // Plan 8's start is long past: its next time is the start moved on by whole intervals.
    const std::string list = reply_to(R"({"cmd":"getEmergencyTestPlan","msgId":"l"})");
    EXPECT_NE(list.find("\"id\":\t7,\n\t\t\t\"name\":\t\"monthly\",\n\t\t\t\"nextTime\":\t\"2031-03-04 05:06\""),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\"id\":\t8,\n\t\t\t\"name\":\t\"half-yearly\",\n\t\t\t\"nextTime\":\t\"20"), std::string::npos)
        << list;
    const std::string plan7 =
        head("getEmergencyTestPlanDataRes", "d") + ",\n\t\"data\":\t{\n\t\t\"id\":\t7,\n\t\t\"gwSn\":\t\"" + kSn +
        "\",\n\t\t\"name\":\t\"monthly\",\n\t\t\"testMethod\":\t\"functionTest\",\n\t\t\"startTime\":\t"
        "\"2031-03-04 05:06\",\n\t\t\"testInterval\":\t\"Monthly\",\n\t\t\"nextTime\":\t\"2031-03-04 05:06\",\n\t\t"
        "\"groupId\":\t[3]\n\t}\n}";
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlanData","msgId":"d","id":7})"), plan7);

    restart_gateway();
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlanData","msgId":"d","id":7})"), plan7);
    EXPECT_EQ(reply_to(R"({"cmd":"deleteEmergencyTestPlan","msgId":"r","id":7})"),
              ack("deleteEmergencyTestPlanRes", "r", true));
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlanData","msgId":"d","id":7})"),
              head("getEmergencyTestPlanDataRes", "d") + ",\n\t\"data\":\t{\n\t}\n}");
    const std::string left = reply_to(R"({"cmd":"getEmergencyTestPlan","msgId":"l"})");
    EXPECT_EQ(left.find("\"id\":\t7"), std::string::npos) << left;
    EXPECT_NE(left.find("\"id\":\t8"), std::string::npos) << left;
    restart_gateway();
    const std::string after = reply_to(R"({"cmd":"getEmergencyTestPlan","msgId":"l"})");
    EXPECT_EQ(after.find("\"id\":\t7"), std::string::npos) << after;
    EXPECT_NE(after.find("\"id\":\t8"), std::string::npos) << after;
}

TEST_F(MxEmergencyCmd, MalformedCommandsChangeNothing) {
    EXPECT_EQ(reply_to(R"({"cmd":"addEmergencyGroup","msgId":"g","groupId":3,"name":"stairs",)"
                       R"("data":[{"channel":0,"address":0}]})"),
              ack("addEmergencyGroupRes", "g", true));
    const std::string groups = reply_to(R"({"cmd":"getEmergencyGroup","msgId":"l"})");
    const auto before0 = em(0), before1 = em(1);
    sim->clear_transcript();
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"cmd":"setEmergency","msgId":"m","property":{"emergencyMode":"INHIBIT"}})", "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":{"channel":0,"address":0},"property":{"stopTest":true}})",
         "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":0,"address":64}],"property":{"stopTest":true}})",
         "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":0}],"property":{"stopTest":true}})",
         "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":1,"address":0}],"property":{"stopTest":true}})",
         "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":-1,"address":0}],"property":{"stopTest":true}})",
         "setEmergencyRes"},
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":1e400,"address":0}],"property":{"stopTest":true}})",
         "setEmergencyRes"},
        // An ordinary gear command (here RESET) does not pass as a device-type-1 command.
        {R"({"cmd":"setEmergency","msgId":"m","data":[{"channel":0,"address":0}],"property":{"dt1ConfigCommand":32}})",
         "setEmergencyRes"},
        {R"({"cmd":"addEmergencyGroup","msgId":"m","groupId":0,"data":[{"channel":0,"address":1}]})",
         "addEmergencyGroupRes"},
        // 65539 does not wrap onto group 3.
        {R"({"cmd":"addEmergencyGroup","msgId":"m","groupId":65539,"name":"x","data":[{"channel":0,"address":1}]})",
         "addEmergencyGroupRes"},
        {R"({"cmd":"addEmergencyGroup","msgId":"m","groupId":5,"data":[{"channel":0,"address":64}]})",
         "addEmergencyGroupRes"},
        {R"({"cmd":"addEmergencyGroup","msgId":"m","groupId":5,"data":"all"})", "addEmergencyGroupRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":{"id":1}})", "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"durationTest","testInterval":"Weekly","groupId":[3]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Daily","groupId":[3]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Weekly","groupId":[99]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Weekly","groupId":3}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Weekly","groupId":[0,70000]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":["plan"]})", "setEmergencyTestPlanRes"},
        // A plan without a usable id is not stored, so it must not program the gear either.
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"id":-1,"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Weekly","groupId":[3]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[{"startTime":"2031-01-01 00:00",)"
         R"("testMethod":"functionTest","testInterval":"Weekly","groupId":[3]}]})",
         "setEmergencyTestPlanRes"},
        {R"({"cmd":"deleteEmergencyTestPlan","msgId":"m","id":-1})", "deleteEmergencyTestPlanRes"},
        {R"({"cmd":"deleteEmergencyTestPlan","msgId":"m","id":"7"})", "deleteEmergencyTestPlanRes"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(c.request), ack(c.reply, "m", false)) << c.request;
    // More than 128 plans in one request.
    std::string many = R"({"cmd":"setEmergencyTestPlan","msgId":"m","data":[)";
    for (int i = 1; i <= 129; ++i)
        many += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) +
                R"(,"startTime":"2031-01-01 00:00","testMethod":"functionTest","testInterval":"Weekly","groupId":[3]})";
    EXPECT_EQ(reply_to(many + "]}"), ack("setEmergencyTestPlanRes", "m", false));

    EXPECT_EQ(dt1_frames(), std::vector<std::string>{});
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyGroup","msgId":"l"})"), groups);
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlan","msgId":"l"})"),
              head("getEmergencyTestPlanRes", "l") + ",\n\t\"data\":\t[]\n}");
    const auto after0 = em(0), after1 = em(1);
    EXPECT_EQ(after0.inhibit, before0.inhibit);
    EXPECT_EQ(after0.test, before0.test);
    EXPECT_EQ(after1.function_interval, before1.function_interval);
    EXPECT_EQ(after0.function_interval, before0.function_interval);
}

}  // namespace
