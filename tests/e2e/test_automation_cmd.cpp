// Automation end to end: a rule created over MQTT on the real ORVANTIK-QUATT fires at its next
// minute and drives gear in the simulator; it is read back, and comes back after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;
using AutomationCmd = LightingE2E;

namespace {

TEST_F(AutomationCmd, RuleFiresDrivesGearAndSurvivesRestart) {
    // A daily range over the whole day: it matches the next minute the gateway evaluates.
    const std::string create = std::string(R"({"cmd":"createAutomation","msgId":"c1","autoMateId":3,"name":"all day",
        "inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeRange":[{"value":["0000","173B"]}]}],
        "outputObj":[{"devType":"0101","channel":0,"address":0,"gwSnObj":")") + kSn +
                               R"(","property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]}]})";
    const std::string r = reply_to(create);
    EXPECT_NE(r.find("\"cmd\":\t\"createAutomationRes\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"autoMateId\":\t3"), std::string::npos) << r;
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    // An id out of range changes nothing and names no id.
    const std::string bad = reply_to(R"({"cmd":"createAutomation","autoMateId":200,"name":"x"})");
    EXPECT_EQ(bad.find("autoMateId"), std::string::npos) << bad;
    EXPECT_NE(bad.find("\"ack\":\tfalse"), std::string::npos) << bad;
    // A name over 63 characters is cut to 63.
    const std::string name63(63, 'n');
    const std::string longName = reply_to(R"({"cmd":"createAutomation","msgId":"c2","autoMateId":4,"name":")" + name63 +
                                          R"(tail","inputEvent":[{"devType":"0601","dpid":1,"timeNo":1,"timeValue":["0000"]}]})");
    EXPECT_NE(longName.find("\"ack\":\ttrue"), std::string::npos) << longName;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) != 0; }, 90s)) << transcript();
    EXPECT_EQ(level(0, 0), 229);
    EXPECT_EQ(level(0, 2), 0);

    restart_gateway();
    const std::string read = reply_to(R"({"cmd":"readAutomate","msgId":"r1","autoMateId":3})");
    EXPECT_NE(read.find("\"name\":\t\"all day\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"status\":\ttrue"), std::string::npos) << read;
    EXPECT_NE(read.find("\"timeValue\":\t[\"0000\", \"173B\"]"), std::string::npos) << read;
    const std::string list = reply_to(R"({"cmd":"getAutomate","msgId":"g1"})");
    EXPECT_NE(list.find("\"autoMateId\":\t3"), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\t\"" + name63 + "\""), std::string::npos) << list;
    const std::string del = reply_to(R"({"cmd":"delAutomateById","autoMateId":3})");
    EXPECT_NE(del.find("\"ack\":\ttrue"), std::string::npos) << del;
}

// The gateway's clock starts at 10:00:05, so a rule for 10:01 fires within the first minute.
class TimedAutomation : public LightingE2E {
protected:
    void prepare_root() override {
        if (access(e2e::kFaketimeLib, R_OK) == 0) gw_env = e2e::faketime_env("2026-03-02 10:00:05");
    }
};

std::string rule_at(int id, const char* time, int address) {
    return R"({"cmd":"createAutomation","msgId":"t)" + std::to_string(id) + R"(","autoMateId":)" +
           std::to_string(id) + R"(,"name":"at ten past one",
        "inputEvent":[{"devType":"0601","dpid":1,"timeNo":1,"timeValue":[")" + time + R"("]}],
        "outputObj":[{"devType":"0101","channel":0,"address":)" + std::to_string(address) + R"(,"gwSnObj":")" +
           kSn + R"(","property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]}]})";
}

TEST_F(TimedAutomation, RuleFiresAtItsMinuteAndADisabledOneDoesNot) {
    if (gw_env.empty()) GTEST_SKIP() << "libfaketime missing";
    EXPECT_NE(reply_to(rule_at(4, "0A01", 2)).find("\"ack\":\ttrue"), std::string::npos);
    const std::string off = reply_to(R"({"cmd":"setAutomate","msgId":"s4","autoMateId":4,"value":0})");
    EXPECT_NE(off.find("\"cmd\":\t\"setAutomateRes\""), std::string::npos) << off;
    EXPECT_NE(off.find("\"ack\":\ttrue"), std::string::npos) << off;
    EXPECT_NE(reply_to(rule_at(3, "0A01", 0)).find("\"ack\":\ttrue"), std::string::npos);
    // Nothing fires before its minute.
    EXPECT_EQ(level(0, 0), 0) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) != 0; }, 120s)) << transcript();
    EXPECT_EQ(level(0, 0), 229);
    // Both rules were looked at in the same minute: one more round trip through the main loop,
    // and the disabled rule has still sent nothing.
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v"})"), "");
    EXPECT_EQ(level(0, 2), 0);
    const std::string read = reply_to(R"({"cmd":"readAutomate","msgId":"r4","autoMateId":4})");
    EXPECT_NE(read.find("\"status\":\tfalse"), std::string::npos) << read;
}

}  // namespace
