// Single-bus scene commands end to end: a Paho client creates a DALI scene on the real
// ORVANTIK-MX against the simulated single-bus MCU, which stores the members' levels and colour
// temperature in the gear; it creates a virtual scene, recalls both, reads, lists and renames
// them, recalls a scene whose member is a group, restarts the gateway and finds them again, and
// deletes the DALI scene, whose number the virtual scene then takes. After each step the
// simulated gear's scene registers and levels, the replies and the rows are checked; malformed
// commands change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Drives one gateway, one database and one simulated bus through a fixed sequence of scene
// commands. Each Step sends a request, compares the reply and the frames seen on the bus, then
// runs its own check on gear registers and database rows. The steps share state: scene 7 takes
// DALI number 0, scene 300 stays virtual until scene 7 is deleted, and scene 301 needs the group
// made just before it. Reordering or dropping a step therefore changes what later ones find.
class MxSceneCmd : public MxLightingE2E {};

// The deferred and immediate "addSceneRes" / "delSceneRes".
std::string sbak(const std::string& cmd, const std::string& msgId, int sceneId) {
    // Replies are compared as text, so tabs, line breaks and field order are part of the
    // expectation. The closing brace is included, so a prefix match leaves no room for an extra
    // field after ack.
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"channel\":\t0,\n\t\"sceneId\":\t" +
           std::to_string(sceneId) + ",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\ttrue\n}";
}

// Here gwSn comes before msgId, the reverse of sbak, so the two builders cannot be merged without
// handling the order.
std::string write_res(const std::string& msgId, int sceneId, bool ack) {
    return "{\n\t\"cmd\":\t\"writeSceneRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"msgId\":\t\"" + msgId +
           "\",\n\t\"channel\":\t0,\n\t\"sceneId\":\t" + std::to_string(sceneId) + ",\n\t\"ack\":\t" +
           (ack ? "true" : "false") + "\n}";
}

// An empty frames list asserts nothing about the bus; only no_traffic demands silence. The recall
// of virtual scene 300 uses neither, so its frames are left open and the resulting levels count.
// check must hold a callable, because run calls it unconditionally and an empty std::function
// throws; steps with nothing to verify pass an empty lambda.
struct Step {
    const char* what;
    std::string request;
    std::vector<std::string> reply;   // parts the reply holds (the first one is its start)
    std::vector<std::string> frames;  // frames the simulator must see (prefixes)
    std::function<void()> check;
    bool no_traffic = false;
};

TEST_F(MxSceneCmd, CreateRecallRenameRestartAndDeleteScenes) {
    const std::string db = root.path("/scene.db");
    // ASSERT_* returns only from this lambda, which must therefore return void. A step with an
    // empty reply list ends this run, while the test body goes on after the call.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            // Cleared before the request goes out, so frames of an earlier step cannot satisfy
            // this one and frames sent ahead of the reply are kept.
            sim->clear_transcript();
            const std::string r = reply_to(s.request);
            // front() on an empty vector is undefined, so the list is checked first.
            ASSERT_FALSE(s.reply.empty());
            // rfind with position 0 can match only at the start, which makes this a starts-with
            // test.
            EXPECT_EQ(r.rfind(s.reply.front(), 0), 0u) << r;
            for (const auto& part : s.reply) EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
            if (!s.frames.empty()) {
                EXPECT_TRUE(sent_all(s.frames)) << ::testing::PrintToString(sent());
            }
            if (s.no_traffic) {
                EXPECT_TRUE(sent().empty()) << ::testing::PrintToString(sent());
            }
            // The gear's state follows its frames: let the line settle before looking at it.
            sim->wait_quiet(200, 1000);
            s.check();
        }
    };
    // The expected levels are literals: value 500 is stored as 0xE4 and value 1000 as 0xFD, and
    // both bytes appear in the batch frame of the first step. That frame addresses lamp 0 as 01
    // and lamp 1 as 03, the DALI command form of a short address (address * 2 + 1). Each 40, SET
    // SCENE 0, is there twice because DALI gear obeys a configuration command only when it is
    // repeated.
    const std::vector<Step> before_restart = {
        {"a scene of devices takes DALI scene 0; one batch stores the levels and the colour temperature, and the "
         "reply waits for the bus",
         R"({"cmd":"addScene","msgId":"a","channel":0,"sceneId":7,"name":"Evening","data":{"objType":"device",
             "device":[{"devType":"0101","address":0,"property":[{"dpid":22,"value":500}]},
                       {"devType":"0102","address":1,"property":[{"dpid":22,"value":1000},{"dpid":23,"value":2700}]}]}})",
         {sbak("addSceneRes", "a", 7)},
         {"A1 1A 08 03 00 1C 00 0D A3 E4 01 40 01 40 A5 00 A5 00 C3 01 A3 72 C1 08 03 E7 A3 FD 03 40 03 40 A1 00"},
         [&] {
             EXPECT_EQ(gear(0).scenes[0], 0xE4);
             EXPECT_EQ(gear(1).scenes[0], 0xFD);
             // 2700 K is 1000000 / 2700 = 370.37, kept as 370 mired. That is 0x0172, sent in the
             // frame as C3 01 for the high byte and A3 72 for the low one.
             EXPECT_EQ(gear(1).scene_colour[0].tc, 370);
             // Lamp 2 is no member, so its register keeps MASK, which in DALI means that the gear
             // does not belong to the scene.
             EXPECT_EQ(gear(2).scenes[0], orvsim::DALI_MASK);
             // One row per member, each carrying the scene's name, hence two.
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=7 and name='Evening'"), 2);
             // The DALI number is independent of the client's scene id: id 7 maps to number 0.
             EXPECT_EQ(query_int(db, "select daliSid from daliScene where sceneid=7"), 0);
         }},
        {"a scene without objType is virtual: answered at once, nothing stored in the gear",
         R"({"cmd":"addScene","msgId":"v","channel":0,"sceneId":300,"name":"Night","data":{
             "device":[{"devType":"0101","address":2,"property":[{"dpid":20,"value":true}]},
                       {"devType":"0101","address":0,"property":[{"dpid":22,"value":100}]}]}})",
         {sbak("addSceneRes", "v", 300)}, {},
         [&] {
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=300"), 2);
             // A virtual scene has member rows in sceneTable but no row in daliScene, which is how
             // this test tells the two kinds apart.
             EXPECT_EQ(query_int(db, "select count(*) from daliScene where sceneid=300"), 0);
         },
         true},
        {"recalling the DALI scene is one broadcast GO TO SCENE 0",
         R"({"cmd":"writeScene","msgId":"w","channel":0,"sceneId":7})", {write_res("w", 7, true)},
         {"A1 1A 06 01 00 04 00 01 FF 10"},
         [&] {
             EXPECT_EQ(level(0), 0xE4);
             EXPECT_EQ(level(1), 0xFD);
             EXPECT_EQ(gear(1).tc, 370);
             // The broadcast reaches lamp 2 as well, but gear holding MASK for the scene keeps its
             // level.
             EXPECT_EQ(level(2), 0);
         }},
        {"recalling the virtual scene drives each member; the switch-only member goes on",
         R"({"cmd":"writeScene","msgId":"w2","channel":0,"sceneId":300})", {write_res("w2", 300, true)}, {},
         [&] {
             // The reply does not prove that the lamps have reached their levels, so both are
             // polled in one condition. For the switch-only member any level other than 0 counts
             // as on.
             EXPECT_TRUE(e2e::wait_until([&] { return level(2) != 0 && level(0) == 146; }, 10s))
                 << int(level(2)) << " " << int(level(0));
         }},
        {"read: members with their stored properties in bit order",
         R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":7})",
         {"{\n\t\"cmd\":\t\"readSceneRes\"", "\"sceneId\":\t7",
          "\"devType\":\t\"0102\",\n\t\t\t\t\"channel\":\t0,\n\t\t\t\t\"address\":\t1",
          "\"dpid\":\t22,\n\t\t\t\t\t\t\"value\":\t1000,\n\t\t\t\t\t\t\"dataType\":\t\"uint16\"",
          "\"dpid\":\t23,\n\t\t\t\t\t\t\"value\":\t2700", "\"name\":\t\"Evening\""},
         {}, [] {}, true},
        {"rename the scene with an id above 255: its own rows, all of them",
         R"({"cmd":"setSceneName","msgId":"n","gwSn":"X","channel":0,"sceneId":300,"name":"Late"})",
         {"{\n\t\"cmd\":\t\"setSceneNameRes\",\n\t\"msgId\":\t\"n\",\n\t\"gwSn\":\t\"X\",\n\t\"sceneId\":\t300,"
          "\n\t\"ack\":\ttrue\n}"},
         {}, [&] { EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=300 and name='Late'"), 2); },
         true},
        {"list: the DALI scene carries its number, the virtual one none",
         R"({"cmd":"getScene","msgId":"l","getFlag":"list"})",
         {"{\n\t\"cmd\":\t\"getSceneRes\"",
          "\"name\":\t\"Evening\",\n\t\t\t\t\t\"sceneId\":\t7,\n\t\t\t\t\t\"daliSceneId\":\t0\n",
          "\"name\":\t\"Late\",\n\t\t\t\t\t\"sceneId\":\t300\n"},
         {}, [] {}, true},
        {"an unknown scene is acknowledged and nothing is sent",
         R"({"cmd":"writeScene","msgId":"u","channel":0,"sceneId":99})", {write_res("u", 99, true)}, {}, [] {},
         true},
        {"a group of the two first lamps takes DALI group 0",
         R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":5,"name":"Pair",
             "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})",
         {bak("addGroupRes", "g", 0, 5, true)}, {"A1 1A 09 03"}, [&] { EXPECT_EQ(gear(0).groups, 1); }},
        {"a virtual scene with the group as its member",
         R"({"cmd":"addScene","msgId":"gs","channel":0,"sceneId":301,"name":"Full","data":{"objType":"group",
             "device":[{"devType":"0401","address":5,"property":[{"dpid":22,"value":1000}]}]}})",
         {sbak("addSceneRes", "gs", 301)}, {}, [] {}, true},
        {"its recall drives the group with one DALI group frame",
         R"({"cmd":"writeScene","msgId":"w4","channel":0,"sceneId":301})", {write_res("w4", 301, true)},
         {"A1 1A 06 02 00 04 00 01 80 FE"},
         [&] {
             // 254 is the FE that ends the frame: one command to group 0 sets both lamps.
             EXPECT_EQ(level(0), 254);
             EXPECT_EQ(level(1), 254);
         }},
    };
    run(before_restart);

    // Malformed commands: answered as shown (or not at all: the next command's reply comes
    // first) and nothing changes in the rows or on the bus.
    const struct {
        const char* what;
        const char* request;
        const char* reply;  // start of the reply, or null for none
        // Read only where a reply is expected. Two cases are acknowledged with true although they
        // must store nothing, so ack alone does not show that a command took effect.
        bool ack = false;
    } malformed[] = {
        {"no scene id", R"({"cmd":"addScene","msgId":"m1","data":{"objType":"device","device":[{"devType":"0101"}]}})",
         "{\n\t\"cmd\":\t\"addSceneRes\",\n\t\"msgId\":\t\"m1\""},
        {"scene id too large",
         R"({"cmd":"addScene","msgId":"m2","sceneId":65536,"data":{"objType":"device","device":[{"devType":"0101"}]}})",
         "{\n\t\"cmd\":\t\"addSceneRes\",\n\t\"msgId\":\t\"m2\""},
        {"negative scene id", R"({"cmd":"addScene","msgId":"m3","sceneId":-2,"data":{"device":[]}})",
         "{\n\t\"cmd\":\t\"addSceneRes\",\n\t\"msgId\":\t\"m3\""},
        {"data not an object", R"({"cmd":"addScene","msgId":"m4","sceneId":9,"data":[{"devType":"0101"}]})", nullptr},
        {"device not an array", R"({"cmd":"addScene","msgId":"m5","sceneId":9,"data":{"objType":"device","device":5}})",
         nullptr},
        {"getScene without getFlag", R"({"cmd":"getScene","msgId":"m6"})", nullptr},
        {"name not a text", R"({"cmd":"setSceneName","msgId":"m7","sceneId":7,"name":12})",
         "{\n\t\"cmd\":\t\"setSceneNameRes\",\n\t\"msgId\":\t\"m7\"", true},
        {"no members: answered at once, no number taken",
         R"({"cmd":"addScene","msgId":"m8","sceneId":9,"data":{"objType":"device","device":[]}})",
         "{\n\t\"cmd\":\t\"addSceneRes\",\n\t\"msgId\":\t\"m8\"", true},
    };
    // Baselines taken after the valid steps, so the loop needs no fixed row count.
    const int rows = query_int(db, "select count(*) from sceneTable");
    const int dali_rows = query_int(db, "select count(*) from daliScene");
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.what);
        sim->clear_transcript();
        std::string r;
        if (m.reply) {
            r = reply_to(m.request);
            EXPECT_EQ(r.rfind(m.reply, 0), 0u) << r;
            EXPECT_NE(r.find(m.ack ? "\"ack\":\ttrue" : "\"ack\":\tfalse"), std::string::npos) << r;
        } else {
            // Silence is proved without waiting for a timeout: the valid read follows at once, and
            // an answer to the malformed command would come first and lack the msgId "next".
            EXPECT_TRUE(client.publish(m.request));
            r = reply_to(R"({"cmd":"readScene","msgId":"next","channel":0,"sceneId":7})");
            EXPECT_NE(r.find("\"msgId\":\t\"next\""), std::string::npos) << r;
        }
        EXPECT_EQ(query_int(db, "select count(*) from sceneTable"), rows);
        EXPECT_EQ(query_int(db, "select count(*) from daliScene"), dali_rows);
        // The totals would not notice a changed name, which the setSceneName case could cause, so
        // the two Evening rows are counted too.
        EXPECT_EQ(query_int(db, "select count(*) from sceneTable where name='Evening'"), 2);
        EXPECT_TRUE(sent().empty()) << ::testing::PrintToString(sent());
    }

    // The steps below publish again without connecting first, so start_gateway has to return with
    // the client connected.
    client.disconnect();
    gw.stop();
    start_gateway();
    // In the first deletion the removal has to precede the new levels: FF 50 clears scene 0 in all
    // gear, so levels stored before it would be lost.
    const std::vector<Step> after_restart = {
        {"the scenes are back: read", R"({"cmd":"readScene","msgId":"r2","channel":0,"sceneId":300})",
         {"{\n\t\"cmd\":\t\"readSceneRes\"", "\"name\":\t\"Late\"", "\"address\":\t2", "\"address\":\t0"}, {}, [] {},
         true},
        {"and the DALI scene is still recalled with its number",
         R"({"cmd":"writeScene","msgId":"w3","channel":0,"sceneId":7})", {write_res("w3", 7, true)},
         {"A1 1A 06 01 00 04 00 01 FF 10"}, [] {}},
        {"delete the DALI scene: its number is removed from all gear, and the virtual scene takes it with its "
         "levels stored as at its creation",
         R"({"cmd":"delScene","msgId":"d","channel":0,"sceneId":7})", {sbak("delSceneRes", "d", 7)},
         {"A1 1A 08 01 00 06 00 02 FF 50 FF 50", "A1 1A 08 03 00 0E 00 06 A3 FE 05 40 05 40 A3 52 01 40 01 40"},
         [&] {
             // Lamp 1 is in scene 7 but not in scene 300, so nothing is stored in it again.
             EXPECT_EQ(gear(1).scenes[0], orvsim::DALI_MASK);
             // This member has only dpid 20 set to true and no level; it is stored as 0xFE, the A3
             // FE ahead of the two 05 40.
             EXPECT_EQ(gear(2).scenes[0], 0xFE);
             // Lamp 0 is in both scenes: the 0x52 for its value 100 in scene 300 replaces the 0xE4
             // of scene 7 in the same register.
             EXPECT_EQ(gear(0).scenes[0], 0x52);
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=7"), 0);
             EXPECT_EQ(query_int(db, "select sceneid from daliScene where daliSid=0"), 300);
         }},
        {"delete the promoted scene: number 0 is free again and no scene is left to take it",
         R"({"cmd":"delScene","msgId":"d2","channel":0,"sceneId":300})", {sbak("delSceneRes", "d2", 300)},
         {"A1 1A 08 01 00 06 00 02 FF 50 FF 50"},
         [&] {
             EXPECT_EQ(gear(0).scenes[0], orvsim::DALI_MASK);
             EXPECT_EQ(gear(2).scenes[0], orvsim::DALI_MASK);
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=300"), 0);
             // Scene 301, whose member is a group, has not been deleted, yet it must not take the
             // free number; the empty table shows that.
             EXPECT_EQ(query_int(db, "select count(*) from daliScene"), 0);
         }},
    };
    run(after_restart);
}

}  // namespace
