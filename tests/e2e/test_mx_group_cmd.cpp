// Single-bus group commands end to end: a Paho client creates a group on the real ORVANTIK-MX
// against the simulated single-bus MCU, which programs the members' DALI group; it switches,
// dims and colours the group with one DALI group frame each, renames, lists and reads it, drives
// a single-member group member by member and an all-gear group by broadcast, restarts the
// gateway and finds the groups again, and deletes the group. After each step the simulated
// gear's memberships and levels, the replies and the reports are checked; malformed commands
// change nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own and keeps the
// fixture's default bus. The steps below address three lamps on it: 0 and 2 as devType 0101, and 1
// as devType 0102, the one that takes a colour temperature. Tests that need another starting bus
// use the sibling classes that override SetUp.
class MxGroupCmd : public MxLightingE2E {};

// One command with everything expected of it. Steps are written as positional initialisers, so the
// order of the fields matters; no_traffic comes last so that steps which do cause frames can leave
// it out. Steps build on each other: gear levels and database rows carry over from one to the
// next.
struct Step {
    const char* what;
    std::string request;
    std::string reply;  // exact, or a part of it when partial
    bool partial;
    // An empty list demands nothing by itself; a step that must stay silent on the bus also sets
    // no_traffic.
    std::vector<std::string> frames;  // frames the simulator must see (prefixes)
    // Runs after the reply and the frames have been checked, so it sees the gear and the databases
    // as the command left them.
    std::function<void()> check;
    std::vector<std::string> reports;
    bool no_traffic = false;  // no DALI traffic frame at all
};

TEST_F(MxGroupCmd, CreateControlRenameRestartAndDeleteGroups) {
    const std::string db = root.path("/group.db");
    // Shared by the steps that write group 300, so each of them has to use msgId "w". The reply is
    // compared character for character, tabs and line breaks included.
    const std::string on =
        res("writeGroupRes", "w", ",\n\t\"channel\":\t0,\n\t\"groupId\":\t300", true);
    const std::vector<Step> before_restart = {
        {"create: both members join DALI group 0 in one batch, the reply waits for the bus",
         R"({"cmd":"addGroup","msgId":"a","channel":0,"groupId":300,"name":"Hall",
             "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})",
         bak("addGroupRes", "a", 0, 300, true), false,
         {"A1 1A 09 03 00 12 00 08 01 60 01 60 01 C0 01 C1 03 60 03 60 03 C0 03 C1"},
         [&] {
             // Memberships are a bit mask with bit n for DALI group n, so group 0 reads as 0x0001.
             // In the frame above, 01 and 03 are the command addresses of lamps 0 and 1 (address *
             // 2 + 1) and 60 is "add to group 0". It is sent twice because DALI gear obeys a
             // configuration command only when it is repeated; C0 and C1 then query the
             // memberships.
             EXPECT_EQ(gear(0).groups, 0x0001);
             EXPECT_EQ(gear(1).groups, 0x0001);
             EXPECT_EQ(gear(2).groups, 0x0000);
             // grouptable keeps one row per member, not per group, so two lamps make two rows. The
             // rename step relies on the same count to show that both rows got the new name.
             EXPECT_EQ(query_int(db, "select count(*) from grouptable where gid=300"), 2);
             EXPECT_EQ(query_int(db, "select daliGid from daliGroup where groupId=300"), 0);
         },
         {dali_group_report(0, 300, 0)}},
        {"switch on, never dimmed: one group frame to 50 %",
         R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":20,"value":true}]})", on, false,
         {"A1 1A 06 02 00 04 00 01 80 E5"},
         [&] {
             // Levels follow DALI's logarithmic dimming curve, on which 50 % is level 229, the E5
             // of the frame. The 80 before it is the level address of group 0 (0x80 + 2 * 0). The
             // reports give the same brightness in tenths of a percent, as 500.
             EXPECT_EQ(level(0), 229);
             EXPECT_EQ(level(1), 229);
             // Lamp 2 is outside the group; if the command had gone out as a broadcast, it would
             // be lit here.
             EXPECT_EQ(level(2), 0);
         },
         {dev_status("0101", 0, 0, 22, "uint16", "500"), dev_status("0102", 0, 1, 22, "uint16", "500")}},
        {"dim to 100 %",
         R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":22,"value":1000}]})", on, false,
         {"A1 1A 06 02 00 04 00 01 80 FE"},
         [&] {
             // A value of 1000 is 100 %, which is level 254 (FE), the highest level DALI gear can
             // be set to.
             EXPECT_EQ(level(0), 254);
             EXPECT_EQ(level(1), 254);
         },
         {dev_status("0101", 0, 0, 22, "uint16", "1000"), dev_status("0102", 0, 1, 22, "uint16", "1000")}},
        {"colour temperature 2700 K: the group's sequence reaches the colour-temperature gear",
         R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":23,"value":2700}]})", on, false,
         {"A1 1A 31 02 00 0C 00 05 C3 01 A3 72 C1 08 81 E7 80 FE"},
         [&] { EXPECT_EQ(gear(1).tc, 370); },
         {dev_status("0102", 0, 1, 23, "uint16", "2700")}},
        {"rename",
         R"({"cmd":"setGroupName","msgId":"n","groupId":300,"name":"Hallway"})",
         res("setGroupNameRes", "n", ",\n\t\"channel\":\t0,\n\t\"groupId\":\t300", true), false, {},
         [&] { EXPECT_EQ(query_int(db, "select count(*) from grouptable where gid=300 and name='Hallway'"), 2); },
         {}, true},
        {"a group id out of range is refused and nothing is stored",
         R"({"cmd":"addGroup","msgId":"bad","groupId":65536,"data":[{"devType":"0101","address":2}]})",
         res("addGroupRes", "bad", ",\n\t\"channel\":\t0,\n\t\"groupId\":\t65536", false), false, {},
         [&] { EXPECT_EQ(query_int(db, "select count(*) from grouptable where gid=65536"), 0); }, {}, true},
        {"writeGroup without a group id is refused",
         R"({"cmd":"writeGroup","msgId":"bad2","data":[{"dpid":20,"value":false}]})",
         res("writeGroupRes", "bad2", ",\n\t\"groupId\":\t-1", false), false, {},
         [&] { EXPECT_EQ(level(0), 254); }, {}, true},
        {"a single-member group answers at once and is driven member by member",
         R"({"cmd":"addGroup","msgId":"s","groupId":301,"name":"Desk","data":[{"devType":"0101","address":2}]})",
         bak("addGroupRes", "s", 0, 301, true), false, {}, [&] { EXPECT_EQ(gear(2).groups, 0); }, {}, true},
        {"its control is a member frame",
         R"({"cmd":"writeGroup","msgId":"w1","groupId":301,"data":[{"dpid":22,"value":1000}]})",
         "\"ack\":\ttrue", true, {"A1 1A 06 03 00 04 00 01 04 FE"}, [&] { EXPECT_EQ(level(2), 254); },
         {dev_status("0101", 0, 2, 22, "uint16", "1000")}},
        {"a group of every gear gets no DALI group",
         R"({"cmd":"addGroup","msgId":"all","groupId":302,"name":"All","data":[{"devType":"0101","address":0},
             {"devType":"0102","address":1},{"devType":"0101","address":2}]})",
         bak("addGroupRes", "all", 0, 302, true), false, {}, [&] {
             // Having no daliGroup row is what marks the group as driven without a DALI group; the
             // list step further down shows the same state as daliGroupId 255.
             EXPECT_EQ(query_int(db, "select count(*) from daliGroup where groupId=302"), 0);
         },
         {}, true},
        {"and is driven by one broadcast",
         R"({"cmd":"writeGroup","msgId":"w2","groupId":302,"data":[{"dpid":22,"value":500}]})", "\"ack\":\ttrue",
         true, {"A1 1A 06 01 00 04 00 01 FE E5"},
         [&] {
             // FE in the frame is the broadcast level address, so one frame brings the three lamps
             // from 254 down to 229.
             for (uint8_t a : {0, 1, 2}) EXPECT_EQ(level(a), 229) << int(a);
         },
         {dev_status("0101", 0, 2, 22, "uint16", "500")}},
        {"list",
         R"({"cmd":"getGroup","msgId":"l","getFlag":"list"})",
         "{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"msgId\":\t\"l\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"group\":\t[{\n\t\t\t\"channel\":\t0,\n\t\t\t\"data\":\t[{\n\t\t\t\t\t\"groupId\":\t300,"
             "\n\t\t\t\t\t\"name\":\t\"Hallway\",\n\t\t\t\t\t\"daliGroupId\":\t0\n\t\t\t\t}, {\n\t\t\t\t\t"
             "\"groupId\":\t301,\n\t\t\t\t\t\"name\":\t\"Desk\",\n\t\t\t\t\t\"daliGroupId\":\t255\n\t\t\t\t}, "
             "{\n\t\t\t\t\t\"groupId\":\t302,\n\t\t\t\t\t\"name\":\t\"All\",\n\t\t\t\t\t\"daliGroupId\":\t255"
             "\n\t\t\t\t}]\n\t\t}]\n}",
         false, {}, [] {}, {}, true},
    };
    // Used for both halves of the test, before and after the restart. Captures by reference, so it
    // works on whatever client and gateway the fixture holds at the time of the call.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            // Without this, frames of an earlier step could satisfy this step's frame list or
            // break its no_traffic check.
            sim->clear_transcript();
            const std::string r = reply_to(s.request);
            if (s.partial) {
                EXPECT_NE(r.find(s.reply), std::string::npos) << r;
            } else {
                EXPECT_EQ(r, s.reply);
            }
            if (!s.frames.empty()) {
                EXPECT_TRUE(sent_all(s.frames)) << ::testing::PrintToString(sent());
            }
            if (s.no_traffic) {
                EXPECT_TRUE(sent().empty()) << ::testing::PrintToString(sent());
            }
            s.check();
            expect_reports(s.reports);
        }
    };
    run(before_restart);

    // The simulator is not restarted with the gateway, so the lamps keep their levels and
    // memberships, and group.db stays on disk. The steps that follow therefore test whether the
    // gateway picks its groups up again from what it stored.
    client.disconnect();
    gw.stop();
    start_gateway();
    const std::vector<Step> after_restart = {
        {"the group is back with its DALI group and members",
         R"({"cmd":"readGroup","msgId":"r","groupId":300})",
         "{\n\t\"cmd\":\t\"readGroupRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"channel\":\t0,\n\t\"groupId\":\t300,\n\t\"daliGroupId\":\t0,\n\t\"name\":\t\"Hallway\","
             "\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0101\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0\n\t\t}, "
             "{\n\t\t\t\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1\n\t\t}]\n}",
         false, {}, [] {}, {}, true},
        {"and is switched off with its group frame",
         R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":20,"value":false}]})", on, false,
         {"A1 1A 06 02 00 04 00 01 80 00"},
         [&] {
             EXPECT_EQ(level(0), 0);
             EXPECT_EQ(level(1), 0);
             // Still 229 from the broadcast to group 302 before the restart: the frame "80 00"
             // switches off the members of DALI group 0, and lamp 2 is not one of them.
             EXPECT_EQ(level(2), 229);
         },
         {dev_status("0101", 0, 0, 20, "bool", "false")}},
        {"delete: the DALI group is removed from all gear, the reply waits for the bus",
         R"({"cmd":"delGroup","msgId":"d","groupId":300})", bak("delGroupRes", "d", 0, 300, true), false,
         {"A1 1A 09 01 00 0A 00 04 FF 70 FF 70 FF C0 FF C1"},
         [&] {
             // FF addresses commands to all gear and 70 is "remove from group 0", again sent
             // twice, so lamps 0 and 1 are cleared by the same pair of frames.
             EXPECT_EQ(gear(0).groups, 0);
             EXPECT_EQ(gear(1).groups, 0);
             EXPECT_EQ(query_int(db, "select count(*) from grouptable where gid=300"), 0);
             // The single-member group was given a virtual slot by the start-up load, so it
             // takes the freed number, once the reply to the delete is out.
             EXPECT_TRUE(e2e::wait_until([&] { return gear(2).groups == 0x0001; }, 10s));
             // The row in daliGroup now has to name group 301. The two reports tell the same
             // story: 300 goes to 255, meaning no DALI group, and 301 takes number 0.
             EXPECT_TRUE(
                 e2e::wait_until([&] { return query_int(db, "select groupId from daliGroup") == 301; }, 10s));
         },
         {dali_group_report(0, 300, 255), dali_group_report(0, 301, 0)}},
        {"an unknown group among others: acknowledged, nothing sent",
         R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":20,"value":true}]})", on, false, {},
         [] {}, {}, true},
    };
    run(after_restart);
}

// The third dimmer already holds DALI group 0 and scene 0 from an earlier installation.
const char* kMxStaleBus = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":6,"level":0,"groups":[0],"scenes":{"0":254}}]}]})";

// Starts from a bus with leftovers, to show that a number which is free in the gateway's own
// tables may still be in use in the gear.
class MxStaleNumbers : public MxLightingE2E {
protected:
    void SetUp() override {
        rig_up({.seeds = {{"/devParamer.db", kMxStored}}, .bus = kMxStaleBus});
        // A failed ASSERT inside rig_up returns from rig_up alone, so SetUp has to look for it
        // before it starts a gateway on a half-built rig.
        if (HasFatalFailure()) return;
        start_gateway();
    }
};

TEST_F(MxStaleNumbers, ANewGroupOrSceneDrivesOnlyItsMembers) {
    // Guards the premise: if lamp 2 did not begin in DALI group 0, the checks for its removal
    // would pass without proving anything.
    ASSERT_EQ(gear(2).groups, 0x0001);
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a","channel":0,"groupId":300,
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "a", 0, 300, true));
    // The number is first cleared from the bus, then the members join it.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return gear(2).groups == 0 && gear(0).groups == 0x0001 && gear(1).groups == 0x0001; }, 10s))
        << ::testing::PrintToString(sent());
    EXPECT_EQ(gear(2).groups, 0);
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"w","groupId":300,"data":[{"dpid":20,"value":true}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) == 229 && level(1) == 229; }, 5s));
    // Had lamp 2 kept its old membership, the frame to group 0 would have lit it as well.
    EXPECT_EQ(level(2), 0);

    // Same idea for scenes: the new scene gets DALI scene 0, for which lamp 2 still stores level
    // 254. Lamp 2 is not in the scene, so its stored level has to go.
    EXPECT_NE(reply_to(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":7,"name":"Evening","data":{
        "objType":"device","device":[{"devType":"0101","address":0,"property":[{"dpid":22,"value":500}]},
                                     {"devType":"0102","address":1,"property":[{"dpid":22,"value":1000}]}]}})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    // DALI_MASK as a stored scene level means the lamp does not take part in that scene. Lamp 0
    // stores 0xE4 (228) for the value 500, one below the 229 that group control gives for 50 %.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return gear(2).scenes[0] == orvsim::DALI_MASK && gear(0).scenes[0] == 0xE4; }, 10s))
        << ::testing::PrintToString(sent());
    EXPECT_EQ(gear(2).scenes[0], orvsim::DALI_MASK);
    EXPECT_NE(reply_to(R"({"cmd":"writeScene","msgId":"w2","channel":0,"sceneId":7})").find("\"ack\":\ttrue"),
              std::string::npos);
    // Lamp 0 stands at 229 from the group command, so reaching 228 can come from the scene recall
    // but not from the earlier step.
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) == 0xE4; }, 5s));
    // Recalling the leftover scene level would have taken lamp 2 to 254.
    EXPECT_EQ(level(2), 0);
}

// A "devType" of six digits carries an instance number after the type: the first four are the
// member's type.
TEST_F(MxGroupCmd, ASixDigitDevTypeNamesTheMembersType) {
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a","groupId":310,"name":"Six",
             "data":[{"devType":"010100","address":0},{"devType":"010100","address":2}]})"),
              bak("addGroupRes", "a", 0, 310, true));
    const std::string r = reply_to(R"({"cmd":"readGroup","msgId":"r","groupId":310})");
    EXPECT_EQ(occurrences(r, "\"devType\":\t\"0101\""), 2) << r;
    // Two lamps out of three are neither a single member nor the whole bus, so the group gets a
    // DALI group, and the first number, 0, is free.
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0).groups == 0x0001 && gear(2).groups == 0x0001; }, 10s));
    // The type is stored as a number: "0101" read as hexadecimal is 257. The two trailing digits
    // must not find their way into it.
    EXPECT_EQ(query_int(root.path("/group.db"), "select count(*) from grouptable where gid=310 and deviceType=257"), 2);
}

// The bus's gear as the memberships a gateway finds on it: the gateway's rows (group 300 on DALI
// group 0 with lamps 0 and 1; scene 7 on DALI scene 0 with lamp 2) and, beside them, a DALI group
// and a scene the gateway does not hold; a new lamp without an address waits for a search.
const std::string kMemberRows =
    "create table grouptable (channel int,gid int,name text,deviceType int,address int,gwSn text);"
    "insert into grouptable values(0,300,'Hall',257,0,'" + kSn + "');"
    "insert into grouptable values(0,300,'Hall',258,1,'" + kSn + "');"
    "create table daliGroup(channel int,daliGid int,groupId int,deviceSum int);"
    "insert into daliGroup values(0,0,300,2);";
// The inserts name no columns, so their values have to follow the order of the create statements.
// Scene 7 is held as DALI scene 0, which lamp 2 also stores on the bus below.
const std::string kSceneRows =
    "create table sceneTable (channelScene int,id int,name text,deviceSum int,deviceType int,channel int,"
    "address int,propType int,status char,dimmer int,cct int,white int,amber int,hsv text);"
    "insert into sceneTable values(0,7,'Evening',1,257,0,2,3,1,500,0,0,0,'');"
    "create table daliScene (channel int,sceneid int,daliSid int,deviceSum int);"
    "insert into daliScene values(0,7,0,1);";

class MxGroupBus : public MxLightingE2E {
protected:
    // Lamp 0 sits in DALI groups 0 and 3 and lamp 2 in group 4, while the rows know just group 0;
    // lamp 2 likewise stores scene 5 beside the known scene 0. Groups 3 and 4 and scene 5 are thus
    // the surplus that the walks have to take away.
    void SetUp() override {
        // No addressing at start-up: the new lamp is found by the search the test asks for.
        rig_up({.debug = R"([{"debugType":"enableUdpEncrypt","deugValue":0},{"debugType":"debugDaliGear","deugValue":0},)"
                         R"({"debugType":"debugDaliDev","deugValue":0},{"debugType":"devStatusInit","deugValue":1}])",
                .seeds = {{"/devParamer.db", kMxStored}, {"/group.db", kMemberRows}, {"/scene.db", kSceneRows}},
                .bus = R"({"buses":[{"channel":0,"gear":[
                    {"short":0,"type":6,"level":0,"groups":[0,3]},
                    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400,"groups":[0]},
                    {"short":2,"type":6,"level":0,"groups":[4],"scenes":{"0":127,"5":100}},
                    {"type":6,"level":0,"serial":"00000000000000000000000000D1"}]}]})"});
        if (HasFatalFailure()) return;
        start_gateway();
    }
    // Replies and reports until one holds part.
    std::string collect_until(const std::string& part, std::chrono::milliseconds t) {
        // The search runs over all messages joined so far, so the caller can also look for text
        // that came before the awaited part. On a timeout the text collected up to then is
        // returned, which is why callers test for their part again.
        std::string all;
        client.next_matching(
            [&](const std::string& m) {
                all += m;
                return all.find(part) != std::string::npos;
            },
            static_cast<int>(t.count()));
        return all;
    }
    // Matches the start of a frame, so a short argument covers a whole family of frames and
    // trailing bytes can be left out.
    bool saw(const std::string& frame) {
        for (const auto& f : sent())
            if (f.rfind(frame, 0) == 0) return true;
        return false;
    }
};

// "getGroup" and "getScene" with "busDevice" ask every lamp for its memberships: what the gateway
// holds stays, a DALI group or scene it does not hold is taken off that lamp alone.
TEST_F(MxGroupBus, TheMembershipWalksRemoveWhatTheGatewayDoesNotHold) {
    // The negative checks below look at the whole transcript, so frames from start-up must not be
    // in it.
    sim->clear_transcript();
    ASSERT_TRUE(client.publish(R"({"cmd":"getGroup","msgId":"g1","getFlag":"busDevice"})"));
    const std::string groups = collect_until("\"cmd\":\t\"getGroupRes\"", 60s);
    ASSERT_NE(groups.find("\"groupId\":\t300"), std::string::npos) << groups;
    // Waits because this removal may follow the reply. 05 is the command address of lamp 2 and 74
    // is "remove from group 4" (0x70 + 4).
    EXPECT_TRUE(sim->wait_for([&](const std::vector<orvsim::TranscriptLine>&) { return saw("A1 1A 09 03 00 0A 00 04 05 74"); },
                              10000))
        << ::testing::PrintToString(sent());
    // The same for lamp 0 and group 3: 01 73 twice, then the two membership queries.
    EXPECT_TRUE(saw("A1 1A 09 03 00 0A 00 04 01 73 01 73 01 C0 01 C1")) << ::testing::PrintToString(sent());
    EXPECT_FALSE(saw("A1 1A 09 03 00 0A 00 04 01 70")) << "a group the gateway holds was removed";
    // In the frames of these tests the fourth byte tells the reach: 01 for all gear, 02 for a DALI
    // group and 03 for one lamp. A removal sent to all gear would also hit lamps whose membership
    // is wanted.
    EXPECT_FALSE(saw("A1 1A 09 01")) << "a removal went to all gear";
    // Started as 0x0009 (bits 0 and 3); bit 3 is gone and bit 0, group 300's number, has stayed.
    EXPECT_EQ(gear(0).groups, 0x0001);
    EXPECT_EQ(gear(1).groups, 0x0001);
    EXPECT_EQ(gear(2).groups, 0x0000);

    ASSERT_TRUE(client.publish(R"({"cmd":"getScene","msgId":"s1","getFlag":"busDevice"})"));
    const std::string scenes = collect_until("\"cmd\":\t\"getSceneRes\"", 120s);
    ASSERT_NE(scenes.find("\"sceneId\":\t7"), std::string::npos) << scenes;
    EXPECT_TRUE(e2e::wait_until([&] { return gear(2).scenes[5] == orvsim::DALI_MASK; }, 10s));
    // Scene 0 belongs to the stored scene 7, so the level found on the lamp is left as it was.
    EXPECT_EQ(gear(2).scenes[0], 127);
}

// A group of every lamp is driven by broadcast; once a search has added a lamp, the group gets a
// DALI group of its own and the new lamp no longer follows it.
TEST_F(MxGroupBus, ASearchThatAddsGearGivesTheAllGearGroupADaliGroup) {
    // The group names the three lamps that have an address; the fourth has none yet and cannot be
    // a member, so at this point the group still counts as the whole bus.
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"all","groupId":302,"name":"All","data":[{"devType":"0101","address":0},
             {"devType":"0102","address":1},{"devType":"0101","address":2}]})"),
              bak("addGroupRes", "all", 0, 302, true));
    ASSERT_TRUE(client.publish(R"({"cmd":"searchDev","gwSn":")" + kSn +
                               R"(","msgId":"s1","searchFlag":"busDevice","searchType":"gear","channel":[0]})"));
    const std::string r =
        collect_until("\"msgId\":\t\"s1\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"" + kSn +
                          "\",\n\t\"searchStatus\":\t1",
                      180s);
    ASSERT_NE(r.find("\"searchStatus\":\t1"), std::string::npos) << r;
    // Begins as the "no address" value, so the assertion below fails if the search left the lamp
    // without one.
    uint8_t added = orvsim::DALI_MASK;
    // Picks the lamp by its place in the bus description, the fourth entry, because its short
    // address is what is being looked up. With 0 to 2 taken, the search should hand out 3.
    sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { added = b.gear[3].short_addr; });
    ASSERT_EQ(added, 3);
    // Group 300 holds DALI group 0, so the all-gear group takes 1.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return (gear(0).groups & gear(1).groups & gear(2).groups & 0x0002) == 0x0002; }, 20s))
        << gear(0).groups << " " << gear(1).groups << " " << gear(2).groups;
    EXPECT_EQ(gear(3).groups, 0);

    sim->clear_transcript();
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"w","groupId":302,"data":[{"dpid":22,"value":1000}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    // 82 is the level address of DALI group 1 (0x80 + 2 * 1). A broadcast would show FE there and
    // would reach the new lamp too.
    EXPECT_TRUE(sent_all({"A1 1A 06 02 00 04 00 01 82 FE"})) << ::testing::PrintToString(sent());
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) == 254; }, 10s));
    EXPECT_EQ(level(3), 0) << "the new lamp followed the group";
}

}  // namespace
