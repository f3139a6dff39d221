// Group commands end to end: a Paho client creates a group with members on two channels of the
// real ORVANTIK-QUATT against the simulated MCU and DALI buses, switches, dims and colours it,
// renames and lists it, reads it back and deletes it; after each step the simulated gear's
// levels and DALI group memberships, the replies and the "devStatus" reports are checked. A
// restart reloads the group from a database whose DALI group rows had been damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"

using namespace std::chrono_literals;

using namespace lighting;
using GroupCmd = LightingE2E;

namespace {

TEST_F(GroupCmd, CreateControlRenameAndDeleteAGroupOnTwoChannels) {
    const std::string grpdb = root.path("/DALI/group.db");
    struct Step {
        const char* what;
        std::string request;
        std::string reply;                 // exact, or a part of it when partial
        bool partial;
        std::vector<std::string> frames;  // frames the simulator must see
        std::function<void()> check;
        std::vector<std::string> reports;
    };
    uint8_t dim80 = 0;
    const std::vector<Step> steps = {
        {"create on channel 0: the members join DALI group 0, the reply waits for the bus",
         R"({"cmd":"addGroup","msgId":"a0","gwSn":"client-sn","channel":0,"groupId":300,"name":"Hall",
             "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})",
         bak("addGroupRes", "a0", 0, 300, true), false,
         {"A3 3A 1F 02 00 06 00 00 01 60 01 60", "A3 3A 1F 02 00 06 00 00 03 60 03 60"},
         [&] {
             EXPECT_EQ(gear(0, 0).groups, 0x0001);
             EXPECT_EQ(gear(0, 1).groups, 0x0001);
             EXPECT_EQ(gear(0, 2).groups, 0x0000);
             EXPECT_EQ(query_int(grpdb, "select count(*) from grouptable where gid=300 and channel=0"), 2);
         },
         {dali_group_report(0, 300, 0)}},
        {"extend it to channel 1, where it gets a DALI group of its own",
         R"({"cmd":"addGroup","msgId":"a1","channel":1,"groupId":300,"name":"Hall",
             "data":[{"devType":"0101","address":0},{"devType":"0103","address":1}]})",
         bak("addGroupRes", "a1", 1, 300, true), false,
         {"A3 3A 1F 02 00 06 00 01 01 60 01 60", "A3 3A 1F 02 00 06 00 01 03 60 03 60"},
         [&] {
             EXPECT_EQ(gear(1, 0).groups, 0x0001);
             EXPECT_EQ(gear(1, 1).groups, 0x0001);
             EXPECT_EQ(gear(1, 2).groups, 0x0000);
         },
         {dali_group_report(0, 300, 0), dali_group_report(1, 300, 0)}},
        {"switch on: one group frame per channel, 50 % restored",
         R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":300,"data":[{"dpid":20,"value":true}]})",
         "{\n\t\"cmd\":\t\"writeGroupRes\",\n\t\"msgId\":\t\"on\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"channel\":\t0,\n\t\"groupId\":\t300,\n\t\"ack\":\ttrue\n}",
         false, {"A3 3A 1F 02 00 04 00 00 80 E5", "A3 3A 1F 02 00 04 00 01 80 E5"},
         [&] {
             for (uint8_t ch : {0, 1}) {
                 EXPECT_EQ(level(ch, 0), 229) << int(ch);
                 EXPECT_EQ(level(ch, 1), 229) << int(ch);
                 EXPECT_EQ(level(ch, 2), 0) << int(ch);
             }
         },
         {dev_status("0101", 0, 0, 20, "bool", "true"), dev_status("0101", 0, 0, 22, "uint16", "500"),
          dev_status("0102", 0, 1, 22, "uint16", "500"), dev_status("0101", 1, 0, 22, "uint16", "500"),
          dev_status("0103", 1, 1, 20, "bool", "true")}},
        {"dim to 80 %",
         R"({"cmd":"writeGroup","msgId":"dim","channel":0,"groupId":300,"data":[{"dpid":22,"value":800}]})",
         "\"ack\":\ttrue", true, {"A3 3A 1F 02 00 04 00 00 80 ", "A3 3A 1F 02 00 04 00 01 80 "},
         [&] {
             for (auto& f : sent())
                 if (f.rfind("A3 3A 1F 02 00 04 00 01 80 ", 0) == 0) dim80 = static_cast<uint8_t>(std::stoi(f.substr(27, 2), nullptr, 16));
             EXPECT_GT(dim80, 229);
             EXPECT_LT(dim80, 254);
             for (uint8_t ch : {0, 1}) {
                 EXPECT_EQ(level(ch, 0), dim80);
                 EXPECT_EQ(level(ch, 1), dim80);
                 EXPECT_EQ(level(ch, 2), 0);
             }
         },
         {dev_status("0101", 0, 0, 22, "uint16", "800"), dev_status("0103", 1, 1, 22, "uint16", "800")}},
        {"colour temperature: the group sequence reaches the colour-temperature gear",
         R"({"cmd":"writeGroup","msgId":"tc","channel":0,"groupId":300,"data":[{"dpid":23,"value":2700}]})",
         "\"ack\":\ttrue", true, {"A3 3A 1F 02 00 0C 00 00 C3 01 A3 72 C1 08 81 E7 80"},
         [&] {
             EXPECT_EQ(gear(0, 1).tc, 370);  // 2700 K in mirek
             EXPECT_EQ(level(0, 1), dim80);
         },
         {dev_status("0102", 0, 1, 23, "uint16", "2700")}},
        {"colour: red on the RGB gear of channel 1",
         R"({"cmd":"writeGroup","msgId":"red","channel":1,"groupId":300,"data":[{"dpid":24,"value":"000003E803E8"}]})",
         "\"ack\":\ttrue", true,
         {"A3 3A 1F 02 00 18 00 01 A3 FC C3 00 C5 00 C1 08 81 EB A3 00 C3 00 C5 00 C1 08 81 EC 80"},
         [&] {
             auto g = gear(1, 1);
             EXPECT_EQ(g.rgbwaf[0], 252);
             EXPECT_EQ(g.rgbwaf[1], 0);
             EXPECT_EQ(g.rgbwaf[2], 0);
             EXPECT_EQ(level(1, 0), dim80);
         },
         {dev_status("0103", 1, 1, 24, "string", "\"000003E803E8\"")}},
        {"rename: every channel's rows",
         R"({"cmd":"setGroupName","msgId":"n","gwSn":"client-sn","channel":0,"groupId":300,"name":"Hallway"})",
         "{\n\t\"cmd\":\t\"setGroupNameRes\",\n\t\"msgId\":\t\"n\",\n\t\"gwSn\":\t\"client-sn\",\n\t\"channel\":\t0,"
         "\n\t\"groupId\":\t300,\n\t\"ack\":\ttrue\n}",
         false, {},
         [&] { EXPECT_EQ(query_int(grpdb, "select count(*) from grouptable where gid=300 and name='Hallway'"), 4); },
         {}},
        {"list",
         R"({"cmd":"getGroup","msgId":"l","getFlag":"list"})",
         "{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"msgId\":\t\"l\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"group\":\t[{\n\t\t\t\"channel\":\t0,\n\t\t\t\"data\":\t[{\n\t\t\t\t\t\"groupId\":\t300,"
             "\n\t\t\t\t\t\"name\":\t\"Hallway\",\n\t\t\t\t\t\"daliGroupId\":\t0\n\t\t\t\t}]\n\t\t}, {\n\t\t\t"
             "\"channel\":\t1,\n\t\t\t\"data\":\t[{\n\t\t\t\t\t\"groupId\":\t300,\n\t\t\t\t\t\"name\":\t\"Hallway\","
             "\n\t\t\t\t\t\"daliGroupId\":\t0\n\t\t\t\t}]\n\t\t}]\n}",
         false, {}, [] {}, {}},
        {"read back the members",
         R"({"cmd":"readGroup","msgId":"r","channel":0,"groupId":300})",
         "{\n\t\"cmd\":\t\"readGroupRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"channel\":\t0,\n\t\"groupId\":\t300,\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0101\",\n\t\t\t"
             "\"channel\":\t0,\n\t\t\t\"address\":\t0\n\t\t}, {\n\t\t\t\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,"
             "\n\t\t\t\"address\":\t1\n\t\t}, {\n\t\t\t\"devType\":\t\"0101\",\n\t\t\t\"channel\":\t1,\n\t\t\t"
             "\"address\":\t0\n\t\t}, {\n\t\t\t\"devType\":\t\"0103\",\n\t\t\t\"channel\":\t1,\n\t\t\t\"address\":\t1"
             "\n\t\t}],\n\t\"name\":\t\"Hallway\"\n}",
         false, {}, [] {}, {dali_group_report(0, 300, 0), dali_group_report(1, 300, 0)}},
        {"switch off",
         R"({"cmd":"writeGroup","msgId":"off","channel":0,"groupId":300,"data":[{"dpid":20,"value":false}]})",
         "\"ack\":\ttrue", true, {"A3 3A 1F 02 00 04 00 00 80 00", "A3 3A 1F 02 00 04 00 01 80 00"},
         [&] {
             for (uint8_t ch : {0, 1})
                 for (uint8_t a : {0, 1}) EXPECT_EQ(level(ch, a), 0);
         },
         {dev_status("0101", 0, 0, 20, "bool", "false"), dev_status("0103", 1, 1, 20, "bool", "false")}},
        {"a group id beyond 16 bits changes nothing",
         R"({"cmd":"addGroup","msgId":"big","gwSn":"client-sn","channel":0,"groupId":65536,
             "data":[{"devType":"0101","address":2},{"devType":"0101","address":0}]})",
         "{\n\t\"cmd\":\t\"addGroupRes\",\n\t\"msgId\":\t\"big\",\n\t\"gwSn\":\t\"client-sn\",\n\t\"channel\":\t0,"
         "\n\t\"groupId\":\t65536,\n\t\"ack\":\tfalse\n}",
         false, {}, [&] { EXPECT_EQ(gear(0, 2).groups, 0); }, {}},
        {"delete: the DALI groups leave the gear on both channels",
         R"({"cmd":"delGroup","msgId":"d","channel":0,"groupId":300})", bak("delGroupRes", "d", 0, 300, true), false,
         {"A3 3A 1F 02 00 06 00 00 FF 70 FF 70", "A3 3A 1F 02 00 06 00 01 FF 70 FF 70"},
         [&] {
             for (uint8_t ch : {0, 1})
                 for (uint8_t a : {0, 1, 2}) EXPECT_EQ(gear(ch, a).groups, 0);
             EXPECT_EQ(query_int(grpdb, "select count(*) from grouptable"), 0);
             EXPECT_EQ(query_int(grpdb, "select count(*) from daliGroup"), 0);
         },
         {}},
        {"a deleted group is not controlled",
         R"({"cmd":"writeGroup","msgId":"gone","channel":0,"groupId":300,"data":[{"dpid":20,"value":true}]})",
         "\"ack\":\tfalse", true, {}, [&] { EXPECT_EQ(level(0, 0), 0); }, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        sim->clear_transcript();
        std::string r = reply_to(s.request);
        if (s.partial)
            EXPECT_NE(r.find(s.reply), std::string::npos) << r;
        else
            EXPECT_EQ(r, s.reply);
        EXPECT_TRUE(sent_all(s.frames)) << transcript();
        s.check();
        expect_reports(s.reports);
    }
}

TEST_F(GroupCmd, ARestartReloadsTheGroupFromARepairedDatabase) {
    const std::string grpdb = root.path("/DALI/group.db");
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a0","channel":0,"groupId":7,"name":"Desk",
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "a0", 0, 7, true));
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a1","channel":1,"groupId":7,"name":"Desk",
        "data":[{"devType":"0101","address":0},{"devType":"0103","address":1}]})"),
              bak("addGroupRes", "a1", 1, 7, true));
    client.disconnect();
    gw.stop();
    // Damage the assignment rows: an invalid DALI group, an older duplicate of the group's row
    // on channel 1, and a DALI group held by a group without members.
    exec(grpdb,
         "drop index daliGroup_channel_group_idx; drop index daliGroup_channel_dali_idx;"
         "insert into daliGroup values(0,20,7,2);"
         "insert into daliGroup(rowid,channel,daliGid,groupId,deviceSum) values(-5,1,6,7,2);"
         "insert into daliGroup values(0,9,888,3);");
    root.write_file("/DALI/log/gateway.log", "");
    start_gateway();
    EXPECT_EQ(query_int(grpdb, "select count(*) from daliGroup"), 2);
    EXPECT_EQ(query_int(grpdb, "select count(*) from daliGroup where daliGid=0 and groupId=7"), 2);
    // The reloaded group answers as before, by its DALI group on each channel.
    std::string list = reply_to(R"({"cmd":"getGroup","msgId":"l","getFlag":"list"})");
    EXPECT_NE(list.find("\"name\":\t\"Desk\",\n\t\t\t\t\t\"daliGroupId\":\t0"), std::string::npos) << list;
    EXPECT_EQ(list.find("888"), std::string::npos) << list;
    sim->clear_transcript();
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":7,"data":[{"dpid":22,"value":1000}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(sent_all({"A3 3A 1F 02 00 04 00 00 80 FE", "A3 3A 1F 02 00 04 00 01 80 FE"})) << transcript();
    EXPECT_EQ(level(0, 1), 254);
    EXPECT_EQ(level(1, 1), 254);
    EXPECT_EQ(level(1, 2), 0);
    // A second group on channel 0 takes the next DALI group.
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a2","channel":0,"groupId":8,
        "data":[{"devType":"0101","address":2},{"devType":"0101","address":0}]})"),
              bak("addGroupRes", "a2", 0, 8, true));
    EXPECT_EQ(query_int(grpdb, "select daliGid from daliGroup where groupId=8"), 1);
    EXPECT_EQ(gear(0, 2).groups, 0x0002);
    EXPECT_EQ(gear(0, 0).groups, 0x0003);
}

TEST_F(GroupCmd, BadMembersAreRefusedAndTheBusyGateHolds) {
    // An address beyond 63 would reach other gear (127 is the broadcast byte): refused, and
    // the reply says so; the good member is kept.
    EXPECT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"b","channel":0,"groupId":5,
        "data":[{"devType":"0101","address":127},{"devType":"0101","address":2}]})"),
              bak("addGroupRes", "b", 0, 5, false));
    for (uint8_t a : {0, 1, 2}) EXPECT_EQ(gear(0, a).groups, 0);
    EXPECT_EQ(query_int(root.path("/DALI/group.db"), "select count(*) from grouptable where gid=5"), 1);
    // While an addGroup reply waits, another group command is told the bus is busy.
    ASSERT_TRUE(client.publish(R"({"cmd":"addGroup","msgId":"w","channel":1,"groupId":6,
        "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})"));
    EXPECT_EQ(reply_to(R"({"cmd":"delGroup","msgId":"x","channel":0,"groupId":5})"),
              "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"x\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"value\":\ttrue\n}");
    EXPECT_EQ(client.next_matching(is_reply, 12000), bak("addGroupRes", "w", 1, 6, true));
    // getGroup "stop" answers and leaves no search state: group commands run again.
    EXPECT_EQ(reply_to(R"({"cmd":"getGroup","msgId":"s","getFlag":"stop"})"),
              "{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"msgId\":\t\"s\",\n\t\"searchFlag\":\t\"stop\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"searchStatus\":\t1\n}");
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"on","channel":1,"groupId":6,"data":[{"dpid":20,"value":true}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(1, 2) == 229; }, 5s));
}

TEST_F(GroupCmd, AMemberThatCompletesTheGroupJoinsItsDaliGroup) {
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a","channel":0,"groupId":7,
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "a", 0, 7, true));
    ASSERT_EQ(gear(0, 0).groups, 0x0001);
    // The third gear of the channel completes the group; group control still addresses DALI
    // group 0, so the new member must hold it as well.
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"b","channel":0,"groupId":7,
        "data":[{"devType":"0101","address":2}]})"),
              bak("addGroupRes", "b", 0, 7, true));
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 2).groups == 0x0001; }, 8s)) << transcript();
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":7,"data":[{"dpid":20,"value":true}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229 && level(0, 2) == 229; }, 5s)) << transcript();
}

// Gear that already hold DALI group 0 and scene 0 from an earlier installation: the third
// dimmer of channel 0.
const char* kStaleBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0,"groups":[0],"scenes":{"0":254}}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

class StaleNumbers : public LightingE2E {
protected:
    const char* buses() const override { return kStaleBuses; }
};

TEST_F(StaleNumbers, ANewGroupOrSceneDrivesOnlyItsMembers) {
    ASSERT_EQ(gear(0, 2).groups, 0x0001);
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a","channel":0,"groupId":300,
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "a", 0, 300, true));
    // The number is first cleared from the bus, then the members join it.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return gear(0, 2).groups == 0 && gear(0, 0).groups == 0x0001 && gear(0, 1).groups == 0x0001; }, 8s))
        << transcript();
    EXPECT_EQ(gear(0, 2).groups, 0);
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":300,"data":[{"dpid":20,"value":true}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229 && level(0, 1) == 229; }, 5s));
    EXPECT_EQ(level(0, 2), 0);

    EXPECT_NE(reply_to(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":40,"name":"Evening",
        "data":{"objType":"device","device":[
          {"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":300}]},
          {"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":800}]}]}})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 2).scenes[0] == 0xFF && gear(0, 0).scenes[0] != 0xFF; }, 8s))
        << transcript();
    const uint8_t l30 = gear(0, 0).scenes[0];
    EXPECT_NE(l30, 0xFF);
    EXPECT_NE(reply_to(R"({"cmd":"writeScene","msgId":"w","channel":0,"sceneId":40})").find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == l30; }, 5s)) << transcript();
    EXPECT_EQ(level(0, 2), 0);
}

}  // namespace
