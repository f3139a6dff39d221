// Scene model, commands and database: the DALI scene allocator and its virtual order, recall
// (one GO TO SCENE, or member by member), deletion with the hand-over of the freed number, the
// scene-store frames of addScene, the member edits, the replies and the load from scene.db.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "dali_capture_support.h"
#include "device_fixture.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

using namespace devtest;

namespace {

// Exercises scenes from the model down to the DALI frames and the rows of scene.db. The helpers
// build members and scenes, ask for one of the sixteen DALI scene numbers of a channel, and feed
// JSON commands through the MQTT handler. A scene without a number is virtual and waits in a list
// on its channel's entry. The model, the database handle and the frame capture are global, so the
// fixture resets them around each test. Tests drain the captured frames before the step they
// check, then compare frames, model and database.
scene_device_t member(uint16_t type, uint16_t ch, uint16_t addr, uint32_t prop = 0x2, uint16_t value = 500) {
    scene_device_t m{};
    m.devType = type;
    m.channel = ch;
    m.address = addr;
    m.propType = prop;
    m.property.value = value;
    m.property.dimmer = 200;
    return m;
}

// Inserts the members one by one, passing the full member count with each of them and letting the
// scene's type follow the member at hand. It requests no DALI number; tests do that through
// alloc().
void add(int sid, uint16_t ch, std::vector<scene_device_t> members, const char* name = "s") {
    scene_t s{};
    s.scene_id = sid;
    snprintf(s.sceneName, sizeof s.sceneName, "%s", name);
    s.deviceSum = static_cast<uint8_t>(members.size());
    for (auto& m : members) {
        s.devType = m.devType;
        insert_scene_device(ch, s, m, m.property, 1);
    }
}

// The result starts out as virtual, so a caller can tell a number that was handed out from a
// request that got none.
DaliVirtualScene_t alloc(uint16_t ch, int sid, uint8_t n) {
    DaliVirtualScene_t r{};
    r.daliSceneId = DALI_SCENE_VIRTUAL;
    insert_local_scene(ch, sid, n, &r);
    return r;
}

// Returns null for a channel without an entry; callers dereference the result, so they must have
// put a scene on the channel first.
ChannelScene_t* entry(uint16_t ch) {
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next)
        if (c->channel == ch) return c;
    return nullptr;
}

// Flattens a linked list into pairs that compare in order. The second value is the member count
// for a virtual scene and the DALI number for one that holds a number.
std::vector<std::pair<int, int>> list(DaliVirtualScene_t* e) {  // (scene, count or number)
    std::vector<std::pair<int, int>> v;
    for (; e; e = e->next) v.emplace_back(e->scene_id, e->daliSceneId == DALI_SCENE_VIRTUAL ? e->deviceSum : e->daliSceneId);
    return v;
}

// Runs one scene command between the begin and end of a status collection, then routes what was
// collected. The ASSERT leaves just this helper, so after a parse error the calling test goes on.
void command(int code, const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr) << text;
    mqtt_cmd_status_begin();
    mqtt_handle_scene_cmd(3, root, nullptr, "m", "sn", 0, code);
    mqtt_cmd_status_end();
    cJSON_Delete(root);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
}

class Scenes : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        board_common_infor.boardBusType = 0;
        mqtt_frame_init();
        deviceStatusFrameInit();
        dali_capture(true);
        start_device_side();
        restart();
    }
    // The model and the database go before the base fixture, whose root directory holds the
    // database file.
    void TearDown() override {
        dali_capture(false);
        scene_model_clear();
        close_db();
        DeviceSide::TearDown();
    }
    // Clearing the handle makes a second call harmless, which restart() needs after a test has
    // closed the database itself.
    static void close_db() {
        if (sceneSql) sqlite3_close(sceneSql);
        sceneSql = nullptr;
    }
    // Drops everything held in memory but leaves scene.db on disk, so whatever is found afterwards
    // was loaded from the file.
    void restart() {
        scene_model_clear();
        close_db();
        scene_gloable_init();
    }
    std::string scenedb() const { return root_.path("/DALI/scene.db"); }
    // Registers n gear at short addresses 0 to n-1.
    void gear_on(uint16_t ch, int n, uint16_t type = DEV_TYPE_DIMMER) {
        for (int a = 0; a < n; ++a)
            insert_bus_device_public(gear(type, ch, static_cast<uint16_t>(a)), device_parame_t{}, device_data_class{}, 0);
    }
};

TEST_F(Scenes, AllocationTakeOverVirtualOrderAndAKeptNumber) {
    // Fills numbers 0 to 15 with scenes of 4 to 19 members, so scene 100 on number 0 is the
    // smallest holder and the first to be displaced.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(alloc(0, 100 + i, static_cast<uint8_t>(4 + i)).daliSceneId, i);
    dali_captured();
    EXPECT_EQ(alloc(0, 200, 4).handleType, 0);  // ties keep the holder
    DaliVirtualScene_t r = alloc(0, 201, 5);
    EXPECT_EQ(r.handleType, 1);
    EXPECT_EQ(r.daliSceneId, 0);
    // FF addresses the whole bus and 50 is REMOVE FROM SCENE for scene 0. DALI configuration
    // commands must arrive twice, hence the repeated pair.
    EXPECT_EQ(dali_captured(true), std::vector<std::string>{"Q 00: FF 50 FF 50"});
    EXPECT_EQ(findDaliScene(0, 0), 201);
    // Scene 200 became virtual first; the displaced scene 100 has the same count and lines up
    // behind it.
    EXPECT_EQ(list(entry(0)->virtualScene), (std::vector<std::pair<int, int>>{{200, 4}, {100, 4}}));
    EXPECT_EQ(query_int(scenedb(), "select count(*) from daliScene where daliSid=0;"), 1);
    // Asking again keeps the number and its single row.
    DaliVirtualScene_t again = alloc(0, 201, 6);
    EXPECT_EQ(again.daliSceneId, 0);
    EXPECT_EQ(again.flag, 1);
    EXPECT_EQ(query_int(scenedb(), "select count(*) from daliScene where sceneid=201;"), 1);
    EXPECT_EQ(query_int(scenedb(), "select deviceSum from daliScene where sceneid=201;"), 6);

    // Virtual order: behind a head of equal count, between smaller and larger ones.
    scene_model_clear();
    ChannelScene_t c{};
    scene_public.ChannelScene = &c;
    // One bit per DALI number: all sixteen are taken, so no free one can be handed out.
    c.daliSceneFlag = 0xFFFF;
    insert_local_scene(0, 99, 9, &r);  // no DALI entry: nothing happens
    EXPECT_TRUE(c.virtualScene == nullptr);
    // The entry lives on this test's stack, so the global model has to let go of it before the
    // test returns and the fixture clears the model.
    scene_public.ChannelScene = nullptr;
}

TEST_F(Scenes, RecallIsOneGoToSceneOrEachMember) {
    gear_on(2, 4);
    add(5, 2, {member(DEV_TYPE_DIMMER, 2, 0), member(DEV_TYPE_DIMMER, 2, 1, 0x2, 1000)});
    // Seven small scenes occupy numbers 0 to 6, which leaves 7 for scene 5.
    for (int i = 0; i < 7; ++i) alloc(2, 90 + i, 1);
    ASSERT_EQ(alloc(2, 5, 2).daliSceneId, 7);
    dali_captured();
    EXPECT_EQ(scene_device_control(5, 0), 0);
    // GO TO SCENE is 10 plus the number in hex, so 17 recalls scene 7 on the whole bus.
    EXPECT_EQ(dali_captured(true), std::vector<std::string>{"D 02: FF 17"});
    EXPECT_EQ(find(2, DEV_TYPE_DIMMER, 1)->mDeviceData.dimmer, 100);
    EXPECT_EQ(find(2, DEV_TYPE_DIMMER, 0)->mDeviceIotData.brightValue, 500);
    // A virtual scene drives each member with its own frame; the closing call for the last
    // member repeats its level.
    add(6, 2, {member(DEV_TYPE_DIMMER, 2, 2), member(DEV_TYPE_DIMMER, 2, 3)});
    EXPECT_EQ(scene_device_control(6, 0), 0);
    // The address byte is the short address doubled: 04 is lamp 2, 06 is lamp 3. E5 is 229, the
    // arc level for the value 500, not the 200 that member() puts into dimmer.
    EXPECT_EQ(dali_captured(true), (std::vector<std::string>{"D 02: 04 E5", "D 02: 06 E5", "D 02: 06 E5"}));
    EXPECT_EQ(scene_device_control(404, 0), -1);
    EXPECT_TRUE(dali_captured().empty());
}

TEST_F(Scenes, DeletingAHolderHandsItsNumberToTheLargestVirtualScene) {
    scene_device_t cct = member(DEV_TYPE_CCT, 1, 4, 0xA);
    add(10, 1, {member(DEV_TYPE_DIMMER, 1, 0), member(DEV_TYPE_DIMMER, 1, 1)});
    add(11, 1, {member(DEV_TYPE_DIMMER, 1, 2), member(DEV_TYPE_DIMMER, 1, 3)});
    add(12, 1, {member(DEV_TYPE_DIMMER, 1, 9), cct, member(DEV_TYPE_DIMMER, 1, 5), member(DEV_TYPE_DIMMER, 1, 6),
                member(DEV_TYPE_DIMMER, 1, 7), member(DEV_TYPE_DIMMER, 1, 8)});
    // Scene 10 holds DALI scene 3; 11 (2 members) and 12 (6 members) are virtual after a restart.
    exec_file(scenedb(), "delete from daliScene; insert into daliScene values(1,10,3,2);");
    restart();
    // The list runs from the smaller count to the larger, so the successor stands at its end.
    EXPECT_EQ(list(entry(1)->virtualScene), (std::vector<std::pair<int, int>>{{11, 2}, {12, 6}}));
    dali_captured();
    // The arc level is worked out again at load: 50 % is 229 (E5).
    remove_scene_by_channel(10);
    EXPECT_EQ(findDaliScene(1, 3), 12);
    // Number 3 is first cleared on the whole bus (53), then each member of scene 12 gets its level
    // in DTR0 (A3) and a doubled 43 that stores it. The address byte is twice the address plus
    // one: 13 is lamp 9. The frames follow the member order, not the addresses. The CCT member
    // also gets a colour temperature through DTR1 and DTR0, 03 E8, under device type 8.
    EXPECT_EQ(dali_captured(true),
              (std::vector<std::string>{"Q 01: FF 53 FF 53", "Q 01: A3 E5 13 43 13 43",
                                        "Q 01: C3 03 A3 E8 C1 08 09 E7 A3 E5 09 43 09 43", "Q 01: A3 E5 0B 43 0B 43",
                                        "Q 01: A3 E5 0D 43 0D 43", "Q 01: A3 E5 0F 43 0F 43", "Q 01: A3 E5 11 43 11 43"}));
    EXPECT_EQ(query_int(scenedb(), "select sceneid from daliScene where channel=1 and daliSid=3;"), 12);
    EXPECT_EQ(query_int(scenedb(), "select count(*) from sceneTable where id=10;"), 0);
}

TEST_F(Scenes, AddSceneStoresEachMembersValuesInItsDaliScene) {
    // Scenes 70 and 71 take numbers 0 and 1, so scene 9 gets 2 and its store command is 42.
    alloc(1, 70, 1);
    alloc(1, 71, 1);
    dali_captured();
    command(14, R"({"channel":1,"sceneId":9,"name":"Eve","data":{"objType":"device","device":[
        {"devType":"0101","address":3,"channel":1,"property":[{"dpid":22,"value":1000}]},
        {"devType":"0101","address":4,"channel":1,"property":[{"dpid":22,"value":10}]},
        {"devType":"0102","address":5,"channel":1,"property":[{"dpid":20,"value":true},{"dpid":23,"value":2500}]},
        {"devType":"0101","address":99,"channel":1,"property":[{"dpid":22,"value":500}]}]}})");
    // 2500 K is 1000000 / 2500 = 400 mired, hex 0190, split over DTR1 (C3 01) and DTR0 (A3 90).
    // Address 99 lies beyond the 64 short addresses of a bus and gets no frame.
    EXPECT_EQ(dali_captured(true),
              (std::vector<std::string>{"Q 01: FF 52 FF 52", "Q 01: A3 FD 07 42 07 42", "Q 01: A3 00 09 42 09 42",
                                        "Q 01: C3 01 A3 90 C1 08 0B E7 A3 FE 0B 42 0B 42"}));
    EXPECT_EQ(find_dali_scene_of_scene(1, 9), 2);
    char* text = getSceneDevice(1, 9, "r");
    ASSERT_NE(text, nullptr);
    std::string t(text);
    // The reply is allocated for the caller, who copies and frees it.
    free(text);
    EXPECT_NE(t.find("\"address\":\t5,\n\t\t\t\t\"property\":\t[{\n\t\t\t\t\t\t\"dpid\":\t20,\n\t\t\t\t\t\t\"value\":\ttrue"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("\"address\":\t99"), std::string::npos) << t;
    // Extending the scene keeps its number and stores only the listed member.
    command(14, R"({"channel":1,"sceneId":9,"data":{"objType":"device","device":[
        {"devType":"0101","address":3,"channel":1,"property":[{"dpid":22,"value":500}]}]}})");
    EXPECT_EQ(dali_captured().size(), 1u);
    EXPECT_EQ(find_dali_scene_of_scene(1, 9), 2);
    // Bits 0 to 2 stand for scenes 70, 71 and 9; a second number for scene 9 would set a fourth
    // bit.
    EXPECT_EQ(entry(1)->daliSceneFlag, 0x0007);
    // Another object type keeps the scene virtual.
    command(14, R"({"channel":1,"sceneId":30,"data":{"objType":"group","device":[
        {"devType":"0401","address":12,"channel":1,"property":[{"dpid":24,"value":"000003E803E8"}]}]}})");
    EXPECT_TRUE(dali_captured().empty());
    EXPECT_EQ(find_dali_scene_of_scene(1, 30), -1);
}

TEST_F(Scenes, RepliesListPropertiesInTheirOrderAndRepeatKeysPerChannel) {
    // Bits 0, 1 and 3 of the property mask select dpid 20, 22 and 23, and the reply must list them
    // in that order.
    scene_device_t m = member(DEV_TYPE_CCT, 0, 1, 0x000B, 400);
    m.property.status = 1;
    m.property.cctValue = 3000;
    add(3, 0, {m, member(DEV_TYPE_DIMMER, 0, 2, 0)});
    add(3, 1, {member(DEV_TYPE_DIMMER, 1, 2, 0)});
    char* text = getSceneDevice(0, 3, "x");
    ASSERT_NE(text, nullptr);
    std::string t(text);
    free(text);
    const std::string props = "\"property\":\t[{\n\t\t\t\t\t\t\"dpid\":\t20,\n\t\t\t\t\t\t\"value\":\ttrue,\n\t\t\t\t\t\t"
                              "\"dataType\":\t\"bool\"\n\t\t\t\t\t}, {\n\t\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\t\"value\":\t400,"
                              "\n\t\t\t\t\t\t\"dataType\":\t\"uint16\"\n\t\t\t\t\t}, {\n\t\t\t\t\t\t\"dpid\":\t23,\n\t\t\t\t\t\t"
                              "\"value\":\t3000,\n\t\t\t\t\t\t\"dataType\":\t\"uint16\"\n\t\t\t\t\t}]";
    EXPECT_NE(t.find(props), std::string::npos) << t;
    EXPECT_NE(t.find("\"property\":\t[]"), std::string::npos) << t;
    // Scene 3 has members on two channels, and its reply carries a device key for each. The checks
    // search the raw text, since a JSON lookup by key would find just one of the repeated keys.
    size_t first = t.find("\"device\":"), second = t.find("\"device\":", first + 1);
    EXPECT_NE(second, std::string::npos) << t;
    EXPECT_NE(t.find("\"name\":\t\"s\",\n\t\"name\":\t\"s\""), std::string::npos) << t;
    char* l = getSceneList(nullptr, 1);
    ASSERT_NE(l, nullptr);
    std::string ls(l);
    free(l);
    EXPECT_EQ(ls.rfind("{\n\t\"cmd\":\t\"getScenesRes\",\n\t\"gwSn\":", 0), 0u) << ls;
}

TEST_F(Scenes, MemberEditsFromTheCurrentOutput) {
    gear_on(0, 3);
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 1);
    ASSERT_NE(d, nullptr);
    d->mDeviceIotData.brightValue = 1000;
    d->mDeviceIotData.status = 1;
    scene_device_t m = member(DEV_TYPE_DIMMER, 0, 1, 0);
    alloc(0, 50, 1);  // DALI scene 0 is taken
    dali_captured();
    EXPECT_EQ(configure_scene_member_from_current(8, "Edit", m), 0);
    EXPECT_EQ(configure_scene_member_from_current(8, "Edit", m), 0);
    scene_device_t out[4];
    ASSERT_EQ(scene_members_on_channel(0, 8, out, 4), 1);
    // The member came in with an empty mask; on/off and level were filled in from the lamp.
    EXPECT_EQ(out[0].propType, 0x0003u);
    EXPECT_EQ(out[0].property.dimmer, 254);
    EXPECT_EQ(out[0].property.value, 1000);
    // The gear stores its level from DTR0, loaded first; re-editing keeps the number.
    // A number taken afresh is first cleared from every gear of the channel.
    EXPECT_EQ(dali_captured(),
              (std::vector<std::string>{"00: FF 51 FF 51", "00: A3 FE 03 41 03 41", "00: A3 FE 03 41 03 41"}));
    EXPECT_EQ(find_dali_scene_of_scene(0, 8), 1);
    EXPECT_EQ(query_int(scenedb(), "select deviceSum from daliScene where sceneid=8;"), 1);
    // A busy registry is not read as "off".
    std::atomic<int> state{0};
    // The lock is taken on another thread because the mutex is recursive and would let this thread
    // in again. State 1 says the lock is held, 2 asks for its release.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        state = 1;
        while (state != 2) std::this_thread::yield();
    });
    while (state != 1) std::this_thread::yield();
    // This call has to fail at once: the holder lets go only after it returns, so waiting for the
    // lock would hang the test.
    EXPECT_EQ(configure_scene_member_from_current(8, "Edit", member(DEV_TYPE_DIMMER, 0, 2, 0)), -1);
    state = 2;
    holder.join();
    EXPECT_EQ(scene_members_on_channel(0, 8, out, 4), 1);
    // A dimmed lamp is stored at the arc level it is at (500 is arc 229 on the dimming curve),
    // and that level is what DTR0 carries to the gear.
    for (auto [tenths, arc] : {std::pair<uint16_t, uint8_t>{500, 229}, {5, 1}, {300, 210}}) {
        SCOPED_TRACE(tenths);
        d->mDeviceIotData.brightValue = tenths;
        // Drops the frames of the previous round, so the last frame below belongs to this edit.
        dali_captured();
        ASSERT_EQ(configure_scene_member_from_current(8, "Edit", m), 0);
        ASSERT_EQ(scene_members_on_channel(0, 8, out, 4), 1);
        EXPECT_EQ(out[0].property.dimmer, arc);
        const auto frames = dali_captured();
        ASSERT_FALSE(frames.empty());
        char dtr0[8];
        snprintf(dtr0, sizeof dtr0, "A3 %02X", arc);
        EXPECT_NE(frames.back().find(dtr0), std::string::npos) << frames.back();
    }
    // Removing the last member keeps the scene and, across a restart, its DALI number.
    EXPECT_EQ(remove_scene_device_member(8, m), 0);
    // Address byte 03 clears scene 1 on lamp 1 alone, where taking a fresh number cleared it on
    // the whole bus with FF.
    EXPECT_EQ(dali_captured(), std::vector<std::string>{"00: 03 51 03 51"});
    EXPECT_EQ(query_int(scenedb(), "select count(*) from sceneTable where id=8;"), 0);
    EXPECT_EQ(remove_scene_device_member(8, m), -1);
}

TEST_F(Scenes, LoadChecksWhatTheFileHolds) {
    close_db();
    // Type 257 is 0x0101 and 1025 is 0x0401. The rows hold a missing name, an overlong one, a
    // level above the scale and a DALI number past 15.
    exec_file(scenedb(),
              "delete from sceneTable; delete from daliScene;"
              "insert into sceneTable values(1,7,NULL,2,257,1,3,2,0,505,0,0,0,'');"
              "insert into sceneTable values(1,7,'x',4,257,1,4,2,0,9,0,0,0,NULL);"
              "insert into sceneTable values(1,8,'" + std::string(80, 'n') + "',1,257,1,5,2,0,65535,0,0,0,'');"
              "insert into sceneTable values(1,9,'g',1,1025,1,12,8192,0,0,0,0,0,'000003E803E8');"
              "insert into daliScene values(1,8,20,1);");
    restart();
    scene_device_t out[4];
    ASSERT_EQ(scene_members_on_channel(1, 7, out, 4), 2);
    EXPECT_EQ(out[0].property.value, 505);
    // Loading works in whole percent: 505 tenths divide down to entry 50 of the curve, and the 9
    // tenths of the second member end at level 0.
    EXPECT_EQ(out[0].property.dimmer, dimmer_curve[50]);
    EXPECT_EQ(out[1].property.dimmer, 0);
    ASSERT_EQ(scene_members_on_channel(1, 8, out, 4), 1);
    // The stored 65535 is limited to 1000, which is 100.0 %.
    EXPECT_EQ(out[0].property.value, 1000);
    EXPECT_EQ(find_dali_scene_of_scene(1, 8), -1);  // DALI scene 20 is no DALI scene
    // The bad row is deleted from the file as well, not just skipped.
    EXPECT_EQ(query_int(scenedb(), "select count(*) from daliScene;"), 0);
    char* l = getSceneList("m", 0);
    std::string ls(l);
    free(l);
    EXPECT_EQ(ls.find("\"name\":\t\"x\""), std::string::npos) << ls;  // the first row names the scene
    EXPECT_NE(ls.find("\"name\":\t\"\""), std::string::npos) << ls;
    EXPECT_NE(ls.find("\"name\":\t\"" + std::string(63, 'n') + "\""), std::string::npos) << ls;
    // Loaded scenes without a DALI scene are virtual, except a group's.
    EXPECT_EQ(list(entry(1)->virtualScene), (std::vector<std::pair<int, int>>{{8, 1}, {7, 4}}));
    // A scene that lost all its members keeps its DALI number through a restart.
    add(20, 0, {member(DEV_TYPE_DIMMER, 0, 1)});
    ASSERT_EQ(alloc(0, 20, 1).daliSceneId, 0);
    remove_scene_device_member(20, member(DEV_TYPE_DIMMER, 0, 1));
    // The new member gives scene 20 a row to load again; the number it held before it was emptied
    // must still be its own.
    add(20, 0, {member(DEV_TYPE_DIMMER, 0, 2)});
    restart();
    EXPECT_EQ(find_dali_scene_of_scene(0, 20), 0);
}

}  // namespace
