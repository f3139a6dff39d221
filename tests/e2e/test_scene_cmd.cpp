// Scene commands end to end: a Paho client creates a scene over gear on two channels of the
// real ORVANTIK-QUATT against the simulated MCU, stores levels and colours in the gear's DALI
// scenes, recalls it with one GO TO SCENE per channel, recalls a virtual scene member by member,
// edits a member and deletes the scene; the simulated gear's levels and stored scene values,
// the replies and the reports are checked step by step. A restart reloads the scenes, and gear
// that lost its scene values is programmed again from what the gateway stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;
using SceneCmd = LightingE2E;

namespace {

// This is the DALI MASK value: a scene slot holding it makes the gear ignore GO TO SCENE for that
// number. The checks compare slots with it, and the restart test fills slots with it to imitate a
// loss.
constexpr uint8_t kNone = 0xFF;  // not in the scene

// Spells out the reply with the tabs and line breaks of cJSON's formatted print, because full
// replies are compared as text. Key order therefore counts as well. It fits addScene and delScene;
// the writeScene and setSceneName replies order or choose their keys differently and are written
// out in their steps.
std::string scene_bak(const std::string& cmd, const std::string& msgId, int ch, int sid, bool ok) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"channel\":\t" + std::to_string(ch) +
           ",\n\t\"sceneId\":\t" + std::to_string(sid) + ",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\t" +
           (ok ? "true" : "false") + "\n}";
}

// Both requests carry sceneId 40 and the same name but different channels, so together they build
// one scene over two buses. Values for dpid 22 are on a scale where 1000 is full level, not DALI
// levels: 1000 ends up as 253 in a gear's scene slot.
const char* kEveningCh0 = R"({"cmd":"addScene","msgId":"s0","channel":0,"sceneId":40,"name":"Evening",
    "data":{"objType":"device","device":[
      {"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":300}]},
      {"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":800},{"dpid":23,"value":2700}]}]}})";
const char* kEveningCh1 = R"({"cmd":"addScene","msgId":"s1","channel":1,"sceneId":40,"name":"Evening",
    "data":{"objType":"device","device":[
      {"devType":"0101","channel":1,"address":0,"property":[{"dpid":22,"value":1000}]},
      {"devType":"0103","channel":1,"address":1,"property":[{"dpid":22,"value":500},{"dpid":24,"value":"000003E803E8"}]}]}})";

// The steps share one gateway and one bus and build on each other: the recall needs both stores,
// and the edit and delete need the scene still there. Moving or dropping a step changes what the
// later ones must expect.
TEST_F(SceneCmd, CreateRecallEditAndDeleteAScene) {
    const std::string db = root.path("/DALI/scene.db");
    // Declared before the table because its lambdas capture them by reference. The first step
    // fills them from the simulated gear, and the recall step compares the live levels with them,
    // so no exact level has to be written down here.
    uint8_t l30 = 0, l80 = 0;
    // One request with what must follow from it. The text in what names the step in a failure
    // message, and check looks at gear state and database rows that neither the reply nor the
    // frames show.
    struct Step {
        const char* what;
        std::string request;
        std::string reply;
        // True when reply is just a piece to be found in the answer; false when the whole text
        // must be equal.
        bool partial;
        // Frames are hex text and may stop early where the next byte is known only at run time.
        // The first step's frames end at "A3 ", just before the level that goes to DTR0.
        std::vector<std::string> frames;
        std::function<void()> check;
        std::vector<std::string> reports;
    };
    // In the frames, the two bytes after 02 count what follows, and the channel is the second byte
    // counted: 00 06 00 01 FF 50 FF 50 has six bytes, for channel 1. The rest are DALI pairs: A3
    // loads DTR0, 40 stores it as scene 0, FF 10 broadcasts GO TO SCENE 0, and FF 50 removes scene
    // 0. Storing and removing appear twice because DALI configuration commands must be repeated. A
    // colour temperature goes out in mirek: 1000000 / 2700 = 370 = 0x0172, hence C3 01 A3 72.
    const std::vector<Step> steps = {
        {"store on channel 0: each member's level in DALI scene 0, the reply once the bus is idle", kEveningCh0,
         scene_bak("addSceneRes", "s0", 0, 40, true), false,
         {"A3 3A 1F 02 00 08 00 00 A3 ", "A3 3A 1F 02 00 10 00 00 C3 01 A3 72 C1 08 03 E7 A3 "},
         [&] {
             // DALI levels follow a logarithmic curve, so 300 of 1000 must land well above the
             // linear 76 of 254. The bound of 150 tells the two apart without fixing the rounding,
             // and the comparison with l80 checks that the order of the levels is kept.
             l30 = gear(0, 0).scenes[0];
             l80 = gear(0, 1).scenes[0];
             EXPECT_GT(l30, 150);
             EXPECT_LT(l30, l80);
             // Address 2 is on the bus but not in the request. Its slot has to stay empty, or the
             // later broadcast recall would switch it on.
             EXPECT_EQ(gear(0, 2).scenes[0], kNone);
             // Two rows for the two members stored so far.
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=40"), 2);
         },
         {}},
        {"store on channel 1, colour included", kEveningCh1, scene_bak("addSceneRes", "s1", 1, 40, true), false,
         {"A3 3A 1F 02 00 08 00 01 A3 FD 01 40 01 40",
          "A3 3A 1F 02 00 1C 00 01 A3 FC C3 00 C5 00 C1 08 03 EB A3 00 C3 00 C5 00 C1 08 03 EC A3 "},
         [&] {
             // 1000 is stored as 253, the FD in the expected frame. The virtual scene reaches 254
             // for the same 1000, because its recall sends a direct level (04 FE, short address 2)
             // and reads no stored slot.
             EXPECT_EQ(gear(1, 0).scenes[0], 253);
             EXPECT_EQ(gear(1, 2).scenes[0], kNone);
         },
         {}},
        {"a virtual scene: members driven one by one at recall",
         R"({"cmd":"addScene","msgId":"v","channel":0,"sceneId":41,"name":"All on",
            "data":{"objType":"list","device":[{"devType":"0101","channel":0,"address":2,"property":[{"dpid":22,"value":1000}]}]}})",
         scene_bak("addSceneRes", "v", 0, 41, true), false, {}, [&] { EXPECT_EQ(gear(0, 2).scenes[0], kNone); }, {}},
        {"recall: one GO TO SCENE per channel",
         R"({"cmd":"writeScene","msgId":"w","channel":0,"sceneId":40})",
         "{\n\t\"cmd\":\t\"writeSceneRes\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"msgId\":\t\"w\",\n\t\"channel\":\t0,\n\t\"sceneId\":\t40,\n\t\"ack\":\ttrue\n}",
         false, {"A3 3A 1F 02 00 04 00 00 FF 10", "A3 3A 1F 02 00 04 00 01 FF 10"},
         [&] {
             // Polls one gear on each channel, since the simulated levels may settle after the
             // reply. The remaining levels are read once this has passed.
             EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == l30 && level(1, 0) == 253; }, 5s));
             EXPECT_EQ(level(0, 1), l80);
             // The broadcast reaches these gear too, but their slot 0 is empty, so they must keep
             // level 0.
             EXPECT_EQ(level(0, 2), 0);
             EXPECT_EQ(level(1, 2), 0);
             // 252 is the FC that the store step put in DTR0 ahead of the first colour command, so
             // this shows that the stored colour came back with the scene.
             EXPECT_EQ(gear(1, 1).rgbwaf[0], 252);
             // Looks at each frame with this header and demands the broadcast recall in it. A
             // level or colour sent to a single member would have the same header but no FF 10,
             // and would fail here.
             for (auto& f : sent())  // no member frames
                 if (f.rfind("A3 3A 1F 02", 0) == 0) {
                     EXPECT_NE(f.find(" FF 10"), std::string::npos) << f;
                 }
         },
         {dev_status("0101", 0, 0, 22, "uint16", "300"), dev_status("0102", 0, 1, 23, "uint16", "2700"),
          dev_status("0101", 1, 0, 22, "uint16", "1000")}},
        {"recall the virtual scene", R"({"cmd":"writeScene","msgId":"w2","channel":0,"sceneId":41})", "\"ack\":\ttrue",
         true, {"A3 3A 1F 02 00 04 00 00 04 FE"}, [&] { EXPECT_EQ(level(0, 2), 254); },
         {dev_status("0101", 0, 2, 22, "uint16", "1000")}},
        {"read it back", R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":40})",
         "\"address\":\t1,\n\t\t\t\t\"property\":\t[{\n\t\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\t\"value\":\t800,", true,
         {}, [] {}, {}},
        {"rename", R"({"cmd":"setSceneName","msgId":"n","gwSn":"app","channel":0,"sceneId":40,"name":"Late"})",
         "{\n\t\"cmd\":\t\"setSceneNameRes\",\n\t\"msgId\":\t\"n\",\n\t\"gwSn\":\t\"app\",\n\t\"sceneId\":\t40,"
         "\n\t\"ack\":\ttrue\n}",
         false, {}, [&] { EXPECT_EQ(query_int(db, "select count(*) from sceneTable where name='Late'"), 2); }, {}},
        {"edit one member: the scene keeps DALI scene 0",
         R"({"cmd":"addScene","msgId":"e","channel":0,"sceneId":40,
            "data":{"objType":"device","device":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":1000}]}]}})",
         scene_bak("addSceneRes", "e", 0, 40, true), false, {"A3 3A 1F 02 00 08 00 00 A3 FD 01 40 01 40"},
         [&] {
             // Slot 0 changes from the level for 300 to 253, while slot 1 stays empty. Had the
             // edit taken a fresh DALI scene number, the value would have appeared in another
             // slot.
             EXPECT_EQ(gear(0, 0).scenes[0], 253);
             EXPECT_EQ(gear(0, 0).scenes[1], kNone);
             // Scene 40 spans two channels and must still have two rows here, although the edit
             // named one member on channel 0.
             EXPECT_EQ(query_int(db, "select count(*) from daliScene where sceneid=40"), 2);
         },
         {}},
        {"the edited scene recalls the new level",
         R"({"cmd":"writeScene","msgId":"w3","channel":0,"sceneId":40})", "\"ack\":\ttrue", true,
         {"A3 3A 1F 02 00 04 00 00 FF 10"}, [&] { EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 253; }, 5s)); },
         {}},
        {"delete: the DALI scene leaves the gear on both channels",
         R"({"cmd":"delScene","msgId":"d","channel":0,"sceneId":40})", scene_bak("delSceneRes", "d", 0, 40, true), false,
         {"A3 3A 1F 02 00 06 00 00 FF 50 FF 50", "A3 3A 1F 02 00 06 00 01 FF 50 FF 50"},
         [&] {
             // The request names channel 0, yet the gear on channel 1 must be cleared as well,
             // since scene 40 has members on both.
             for (uint8_t ch : {0, 1})
                 for (uint8_t a : {0, 1, 2}) EXPECT_EQ(gear(ch, a).scenes[0], kNone);
             EXPECT_EQ(query_int(db, "select count(*) from sceneTable where id=40"), 0);
             // No step deletes virtual scene 41, so an empty table also shows that such a scene
             // takes up no DALI scene number.
             EXPECT_EQ(query_int(db, "select count(*) from daliScene"), 0);
         },
         {}},
        {"a deleted scene is not recalled", R"({"cmd":"writeScene","msgId":"w4","channel":0,"sceneId":40})",
         "\"ack\":\tfalse", true, {}, [] {}, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Frames must belong to the current step. Without this, the loop in the recall step would
        // also meet the frames of the store steps, which hold no FF 10, and fail.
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

// Separates what the gateway remembers from what the gear remembers: the gateway restarts, the
// gear is wiped, and whatever is then read back must come from the gateway's own storage.
TEST_F(SceneCmd, ARestartReloadsScenesAndLostSceneValuesAreStoredAgain) {
    ASSERT_EQ(reply_to(kEveningCh0), scene_bak("addSceneRes", "s0", 0, 40, true));
    // Taken before the loss, as the reference for the second store and the final recall. The
    // ASSERT below stops the test if nothing was stored, since the later comparisons would then
    // mean nothing.
    const uint8_t l30 = gear(0, 0).scenes[0];
    ASSERT_NE(l30, kNone);
    restart_gateway();
    // The gear lost its scene values (replaced, or reset).
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        // Each gear on channel 0 loses all its slots, so a matching value further down can only
        // have been written by the second store.
        for (auto& g : b.gear) g.scenes.fill(kNone);
    });
    // The listed DALI scene number 0 has to come from the reloaded data, as the gear no longer
    // holds anything to derive it from.
    std::string list = reply_to(R"({"cmd":"getScene","msgId":"l","getFlag":"list"})");
    EXPECT_NE(list.find("\"name\":\t\"Evening\",\n\t\t\t\t\t\"sceneId\":\t40,\n\t\t\t\t\t\"daliSceneId\":\t0"),
              std::string::npos)
        << list;
    // 300 and 2700 are the units of the request, not DALI levels or mirek, so they show that the
    // gateway keeps the members as they were sent.
    std::string members = reply_to(R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":40})");
    EXPECT_NE(members.find("\"value\":\t300"), std::string::npos) << members;
    EXPECT_NE(members.find("\"value\":\t2700"), std::string::npos) << members;
    // Storing the scene again from what the gateway holds uses the same DALI scene.
    EXPECT_EQ(reply_to(kEveningCh0), scene_bak("addSceneRes", "s0", 0, 40, true));
    // The same level in the same slot. An empty slot 1 shows that the reloaded scene still owned
    // number 0 and was not given the next free one.
    EXPECT_EQ(gear(0, 0).scenes[0], l30);
    EXPECT_EQ(gear(0, 0).scenes[1], kNone);
    // Limits the transcript printed on failure to the recall.
    sim->clear_transcript();
    EXPECT_NE(reply_to(R"({"cmd":"writeScene","msgId":"w","channel":0,"sceneId":40})").find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == l30; }, 5s)) << transcript();
}

// Two gear join one group, then one of them is cleared. The test follows that removal through the
// gear's group mask, the other member and the group as readGroup lists it.
TEST_F(SceneCmd, ClearingADevicesGroupsLeavesTheGroupEverywhere) {
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"a","channel":0,"groupId":3,
        "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})"),
              bak("addGroupRes", "a", 0, 3, true));
    // The mask has one bit per DALI group. Group 3 of the request is the gateway's own number; on
    // the bus it became DALI group 0, so the mask is 0x0001 and not 0x0008.
    ASSERT_EQ(gear(0, 2).groups, 0x0001);
    EXPECT_EQ(reply_to(R"({"cmd":"clearDaliGroupAndScene","msgId":"c","clearType":"group",
        "data":{"devType":"0101","channel":0,"address":2}})"),
              "{\n\t\"cmd\":\t\"clearDaliGroupAndSceneRes\",\n\t\"msgId\":\t\"c\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(gear(0, 2).groups, 0);
    // The other member must keep its bit: the command clears one device, not the group.
    EXPECT_EQ(gear(0, 0).groups, 0x0001);
    // Checks the gateway's own list next to the gear: address 2 must be gone and address 0 still
    // there.
    std::string r = reply_to(R"({"cmd":"readGroup","msgId":"r","channel":0,"groupId":3})");
    EXPECT_EQ(r.find("\"address\":\t2"), std::string::npos) << r;
    EXPECT_NE(r.find("\"address\":\t0"), std::string::npos) << r;
    // A device that is not registered is refused at once.
    EXPECT_EQ(reply_to(R"({"cmd":"clearDaliGroupAndScene","msgId":"u","clearType":"scene",
        "data":{"devType":"0101","channel":0,"address":9}})"),
              "{\n\t\"cmd\":\t\"clearDaliGroupAndSceneRes\",\n\t\"msgId\":\t\"u\",\n\t\"channel\":\t0,\n\t\"devType\":\t"
              "\"0101\",\n\t\"address\":\t9,\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\tfalse\n}");
}

// A member on another channel than the request's is stored with the others; the DALI scene stays
// with its own channel's gear, and the recall drives the other member on its own bus.
TEST_F(SceneCmd, AMemberOnAnotherChannelIsStoredAndRecalled) {
    ASSERT_EQ(reply_to(R"({"cmd":"addScene","msgId":"x","channel":0,"sceneId":50,"name":"Both",
        "data":{"objType":"device","device":[
          {"devType":"0101","channel":0,"address":2,"property":[{"dpid":22,"value":600}]},
          {"devType":"0101","channel":1,"address":2,"property":[{"dpid":22,"value":600}]}]}})"),
              scene_bak("addSceneRes", "x", 0, 50, true));
    // As with 300 above, the logarithmic curve puts 600 of 1000 far over the linear 152, so the
    // bound of 200 rules out a linear conversion.
    const uint8_t l60 = gear(0, 2).scenes[0];
    EXPECT_GT(l60, 200);
    EXPECT_EQ(gear(1, 2).scenes[0], kNone);
    // One row per member, the one on channel 1 included.
    EXPECT_EQ(query_int(root.path("/DALI/scene.db"), "select count(*) from sceneTable where id=50"), 2);
    const std::string members = reply_to(R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":50})");
    EXPECT_NE(members.find("\"channel\":\t1,"), std::string::npos) << members;  // the request's is 0
    sim->clear_transcript();
    EXPECT_NE(reply_to(R"({"cmd":"writeScene","msgId":"w","channel":0,"sceneId":50})").find("\"ack\":\ttrue"),
              std::string::npos);
    // Both gear must reach the same level although they get it by different routes: channel 0 from
    // its stored slot, channel 1 from a level sent at recall.
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 2) == l60 && level(1, 2) == l60; }, 5s)) << transcript();
    // Gear 0 on channel 1 is not a member. A level broadcast on that bus would have lit it too, so
    // 0 shows that the member alone was addressed.
    EXPECT_EQ(level(1, 0), 0);
}

}  // namespace
