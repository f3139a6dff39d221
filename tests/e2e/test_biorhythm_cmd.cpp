// Circadian schedules end to end: a schedule created over MQTT on the real ORVANTIK-QUATT, running
// under libfaketime at chosen times of day, drives a colour-temperature light and a local group in
// the simulator along its curve; a manual control holds the light for the rest of the day, and
// the schedule and the hold survive restarts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// The lighting buses with a second colour-temperature gear (short 3) on channel 0.
const char* kBusesWithTc = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0},
                         {"short":3,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

// Morning 06:00 20 % 2700 K, noon 12:00 100 % 6500 K, evening 18:00 30 % 3000 K, every day, for
// the light 0102/0/1 and group 300.
const char* kSchedule = R"({"cmd":"addBiorhythm","msgId":"add","id":"daylight","week":[0,1,2,3,4,5,6],
    "outputObj":[{"devType":"0102","channel":0,"address":1},{"devType":"0401","channel":0,"address":300}],
    "node":[{"nodeId":1,"name":"morning","time":"6:00","property":[{"dpid":22,"value":200},{"dpid":23,"value":2700}]},
            {"nodeId":2,"name":"noon","time":"12:00","property":[{"dpid":22,"value":1000},{"dpid":23,"value":6500}]},
            {"nodeId":3,"name":"evening","time":"18:00","property":[{"dpid":22,"value":300},{"dpid":23,"value":3000}]}]})";

class BiorhythmCmd : public LightingE2E {
protected:
    void SetUp() override {
        if (access(e2e::kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime missing";
        LightingE2E::SetUp();
    }
    void TearDown() override {
        if (sim) LightingE2E::TearDown();
    }
    const char* buses() const override { return kBusesWithTc; }
    void prepare_root() override {
        gw_env = e2e::faketime_env("2026-06-15 08:00:00");  // a Monday
        exec(root.path("/DALI/devParamer.db"),
             "insert into devParamerTable values (0,258,3,0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);");
    }
    void restart_at(const std::string& local) {
        gw_env["FAKETIME"] = "@" + local;
        restart_gateway();
    }
    // Level the gear is fading to, and its colour temperature in mirek.
    uint8_t target_level(uint8_t ch, uint8_t sa) { return gear(ch, sa).actual; }
    bool light_is(uint8_t level, uint16_t mirek) { return target_level(0, 1) == level && gear(0, 1).tc == mirek; }
    std::string hold_rows() {
        return std::to_string(query_int(root.path("/DALI/biorhythm.db"), "select count(*) from manualHoldTable"));
    }
};

TEST_F(BiorhythmCmd, ScheduleFollowsTheCurveHoldsForTheDayAndSurvivesRestarts) {
    const std::string group = reply_to(R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":300,"name":"Desk",
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":3}]})");
    ASSERT_NE(group.find("\"ack\":\ttrue"), std::string::npos) << group;

    const std::string add = reply_to(kSchedule);
    EXPECT_EQ(add, "{\n\t\"cmd\":\t\"addBiorhythmRes\",\n\t\"msgId\":\t\"add\",\n\t\"gwSn\":\t\"" + kSn +
                       "\",\n\t\"id\":\t\"daylight\",\n\t\"ack\":\ttrue\n}");

    // 08:00-08:15 is step 8 of the morning segment: 50 % (arc 229) and 4125 K (242 mirek).
    EXPECT_TRUE(e2e::wait_until([&] { return light_is(229, 242); }, 30s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return target_level(0, 0) != 0 && gear(0, 3).tc == 242; }, 30s))
        << transcript();
    const uint8_t groupMorning = target_level(0, 0);
    EXPECT_EQ(target_level(0, 3), groupMorning);
    EXPECT_EQ(target_level(0, 2), 0);  // not in the group

    // Malformed or empty requests change nothing.
    EXPECT_NE(reply_to(R"({"cmd":"addBiorhythm","msgId":"x","id":"daylight","node":[{"nodeId":1,"time":"7:00",
        "property":[{"dpid":20,"value":1}]}],"outputObj":[{"devType":"0102","channel":0,"address":1}]})")
                  .find("\"ack\":\tfalse"),
              std::string::npos);
    EXPECT_NE(reply_to(R"({"cmd":"updateBiorhythm","msgId":"y","id":"daylight","outputObj":[],"node":[]})")
                  .find("\"ack\":\tfalse"),
              std::string::npos);
    EXPECT_TRUE(client.publish(R"({"cmd":"getBiorhythm","msgId":"nothing"})"));  // answered by nothing
    const std::string get = reply_to(R"({"cmd":"getBiorhythm","msgId":"get","id":"daylight"})");
    EXPECT_NE(get.find("\"msgId\":\t\"get\""), std::string::npos) << get;
    EXPECT_NE(get.find("\"enable\":\ttrue"), std::string::npos) << get;
    EXPECT_NE(get.find("\"name\":\t\"noon\""), std::string::npos) << get;
    EXPECT_NE(get.find("\"time\":\t\"18:00\""), std::string::npos) << get;
    EXPECT_NE(get.find("\"devType\":\t\"0401\""), std::string::npos) << get;

    // Evening, after a restart: 17:00-17:15 is step 20 of the afternoon: 38.7 % (arc 219), 3437 K
    // (290 mirek); the group follows as well.
    restart_at("2026-06-15 17:00:00");
    EXPECT_TRUE(e2e::wait_until([&] { return light_is(219, 290); }, 30s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 3).tc == 290; }, 30s)) << transcript();
    const uint8_t groupEvening = target_level(0, 0);
    EXPECT_NE(groupEvening, groupMorning);

    // A manual control holds the light for the rest of the day, across a restart, while the
    // group goes on along the curve.
    const std::string dim = reply_to(R"({"cmd":"writeDev","msgId":"dim","data":[{"devType":"0102","channel":0,
        "address":1,"property":[{"dpid":22,"value":1000}]}]})");
    EXPECT_NE(dim.find("\"ack\":\ttrue"), std::string::npos) << dim;
    EXPECT_TRUE(e2e::wait_until([&] { return target_level(0, 1) == 254; }, 10s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return hold_rows() == "1"; }, 10s));
    restart_at("2026-06-15 17:20:00");
    // Step 21: 35.8 % (arc 216), 3292 K (303 mirek) for the group; the light stays as set.
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 3).tc == 303; }, 30s)) << transcript();
    EXPECT_EQ(target_level(0, 1), 254);
    EXPECT_EQ(gear(0, 1).tc, 290);

    // Controlling a member of the group holds the group's schedule for the day too.
    const std::string member = reply_to(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,
        "address":0,"property":[{"dpid":22,"value":100}]}]})");
    EXPECT_NE(member.find("\"ack\":\ttrue"), std::string::npos) << member;
    EXPECT_TRUE(e2e::wait_until([&] { return hold_rows() == "2"; }, 10s));
    EXPECT_EQ(query_int(root.path("/DALI/biorhythm.db"), "select count(*) from manualHoldTable where devType=1025"), 1);

    // The next morning the holds are over and the light is driven again.
    restart_at("2026-06-16 08:00:00");
    EXPECT_TRUE(e2e::wait_until([&] { return light_is(229, 242); }, 30s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return hold_rows() == "0"; }, 10s));

    // Switched off, nothing drives it; the id schedule is then removed.
    const std::string off = reply_to(R"({"cmd":"writeBiorhythm","msgId":"off","id":"daylight","enable":false})");
    EXPECT_NE(off.find("\"ack\":\ttrue"), std::string::npos) << off;
    const std::string del = reply_to(R"({"cmd":"deleteBiorhythm","msgId":"del","id":"daylight"})");
    EXPECT_NE(del.find("\"ack\":\ttrue"), std::string::npos) << del;
    const std::string gone = reply_to(R"({"cmd":"getBiorhythm","msgId":"gone","id":"daylight"})");
    EXPECT_NE(gone.find("\"outputObj\":\t[]"), std::string::npos) << gone;
    EXPECT_EQ(query_int(root.path("/DALI/biorhythm.db"), "select count(*) from nodeInfortable"), 0);
}

TEST_F(BiorhythmCmd, DeviceFormScheduleDrivesColourAloneAndIsReadBack) {
    // Colour temperature only: the gear's colour changes without a level change.
    const std::string add = reply_to(R"({"cmd":"addBiorhythm","msgId":"a","week":[0],
        "deviceObj":[{"devType":"0102","channel":0,"address":1}],
        "nodeObj":[{"nodeId":1,"time":"0600","value":true,"data":[{"dpid":23,"value":2500}]},
                   {"nodeId":2,"time":"0C00","value":true,"data":[{"dpid":23,"value":2500}]}]})");
    EXPECT_EQ(add, "{\n\t\"cmd\":\t\"addBiorhythmRes\",\n\t\"msgId\":\t\"a\",\n\t\"gwSn\":\t\"" + kSn +
                       "\",\n\t\"ack\":\ttrue\n}");
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 1).tc == 400; }, 30s)) << transcript();
    EXPECT_EQ(target_level(0, 1), 0);
    const std::string get =
        reply_to(R"({"cmd":"getBiorhythm","msgId":"g","deviceObj":{"devType":"0102","channel":0,"address":1}})");
    EXPECT_NE(get.find("\"week\":\t[0]"), std::string::npos) << get;
    EXPECT_NE(get.find("\"time\":\t\"0C00\""), std::string::npos) << get;
    EXPECT_NE(get.find("\"value\":\t2500"), std::string::npos) << get;
}

}  // namespace
