// Group model, allocator, control and database: the DALI group allocation table with its
// take-over and virtual groups, the hand-over on delete, membership frames, the group-addressed,
// broadcast and member plans of group control (exact frames), and the database's repair,
// write-through and reload from the same file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device_control.h"
#include "app/mqtt_handle.h"
#include "device/device_search.h"
#include "dali_capture_support.h"
#include "device_fixture.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "platform/db.h"

using namespace devtest;

namespace {

std::vector<std::string> take(bool with_lane = false) { return dali_captured(with_lane); }

g_device_t member(uint16_t type, uint16_t ch, uint16_t addr) { return g_device_t{type, addr, ch, nullptr}; }

void add(int gid, uint16_t ch, std::initializer_list<uint16_t> addrs, const char* name = "g",
         uint16_t type = DEV_TYPE_DIMMER) {
    channel_group_t c{};
    c.channel = ch;
    group_t g{};
    g.group_id = gid;
    snprintf(g.groupName, sizeof g.groupName, "%s", name);
    for (uint16_t a : addrs) {
        insert_group_device(c, g, member(type, ch, a), 1);
        insert_data_groupdb(ch, g, member(type, ch, a));
    }
}

localGroup_t alloc(uint16_t ch, int gid, uint8_t n) {
    localGroup_t r{};
    r.daliGroupId = DALI_GROUP_VIRTUAL;
    insertLocalGroup(ch, gid, n, &r);
    return r;
}

localChannelGroup_t* table(uint16_t ch) {
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
        if (t->channel == ch) return t;
    return nullptr;
}

std::vector<std::pair<int, int>> dali_list(uint16_t ch) {  // (group, dali) in list order
    std::vector<std::pair<int, int>> v;
    for (localGroup_t* e = table(ch) ? table(ch)->DaliGroup : nullptr; e; e = e->next)
        v.emplace_back(e->group_id, e->daliGroupId);
    return v;
}
std::vector<std::pair<int, int>> virtual_list(uint16_t ch) {  // (group, gearSum)
    std::vector<std::pair<int, int>> v;
    for (localGroup_t* e = table(ch) ? table(ch)->virtualGroup : nullptr; e; e = e->next)
        v.emplace_back(e->group_id, e->gearSum);
    return v;
}

class Groups : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        board_common_infor.boardBusType = 0;
        mqtt_frame_init();
        deviceStatusFrameInit();
        dali_capture(true);
        start_device_side();
        group_model_clear();
        close_group_db();
        group_db_init();
        group_memory_init();
    }
    void TearDown() override {
        dali_capture(false);
        group_model_clear();
        close_group_db();
        DeviceSide::TearDown();
    }
    static void close_group_db() {
        if (sqlGrp) sqlite3_close(sqlGrp);
        sqlGrp = nullptr;
        group_memory_loaded = 0;
    }
    // A process start as far as groups go, on the same files.
    void restart() {
        group_model_clear();
        close_group_db();
        group_db_init();
        group_memory_init();
    }
    std::string grpdb() const { return root_.path("/DALI/group.db"); }
    void gear_on(uint16_t ch, int n, uint16_t type = DEV_TYPE_DIMMER) {
        for (int a = 0; a < n; ++a)
            insert_bus_device_public(gear(type, ch, static_cast<uint16_t>(a)), device_parame_t{}, device_data_class{}, 0);
    }
};

TEST_F(Groups, SixteenGroupsInUseThenTheLargerNewGroupTakesOverTheSmallestHolder) {
    // 16 groups of 3 to 18 members: group 100 (3 members) is the smallest holder.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(alloc(0, 100 + i, static_cast<uint8_t>(3 + i)).handleType, 1);
    EXPECT_EQ(table(0)->daliGrpValid, 0xFFFF);
    EXPECT_EQ(dali_list(0).front(), std::make_pair(100, 0));

    localGroup_t same = alloc(0, 200, 3);  // ties keep the existing assignment
    EXPECT_EQ(same.handleType, 0);
    EXPECT_EQ(same.daliGroupId, DALI_GROUP_VIRTUAL);
    localGroup_t bigger = alloc(0, 201, 4);
    EXPECT_EQ(bigger.handleType, 3);
    EXPECT_EQ(bigger.daliGroupId, 0);
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 0, nullptr), 201);
    EXPECT_EQ(table(0)->daliGrpValid, 0xFFFF);
    // The old holder is virtual with its 3 members, beside the other virtual group.
    EXPECT_EQ(virtual_list(0), (std::vector<std::pair<int, int>>{{100, 3}, {200, 3}}));
    EXPECT_EQ(query_int(grpdb(), "select count(*) from daliGroup where channel=0;"), 16);
    EXPECT_EQ(query_int(grpdb(), "select daliGid from daliGroup where groupId=201;"), 0);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from daliGroup where groupId=100;"), 0);
}

TEST_F(Groups, AllocationFreeBitsOrderAndAGroupAskingAgainKeepsItsGroup) {
    // Two groups of equal size: the later one comes first and is given up first.
    alloc(1, 1, 5);
    alloc(1, 2, 5);
    EXPECT_EQ(dali_list(1), (std::vector<std::pair<int, int>>{{2, 1}, {1, 0}}));
    // Asking again for a group that holds a DALI group uses up no other group.
    localGroup_t again = alloc(1, 1, 6);
    EXPECT_EQ(again.handleType, 1);
    EXPECT_EQ(again.daliGroupId, 0);
    EXPECT_EQ(table(1)->daliGrpValid, 0x0003);
    // The lowest free bit.
    table(1)->daliGrpValid = 0x7FFF;
    EXPECT_EQ(alloc(1, 3, 2).daliGroupId, 15);
    alloc(2, 9, 2);
    table(2)->daliGrpValid = 0xFFFE;
    EXPECT_EQ(alloc(2, 10, 2).daliGroupId, 0);
}

TEST_F(Groups, ACompleteGroupGetsNoDaliGroupAndStaysOutOfTheVirtualList) {
    gear_on(0, 3);
    add(5, 0, {0, 1, 2});
    EXPECT_EQ(alloc(0, 5, 3).handleType, 0);
    EXPECT_EQ(table(0), nullptr);
    EXPECT_EQ(find_dali_group_of_group(0, 5), 255);
    board_common_infor.boardBusType = FOUR_BUS;  // DALI tables for channels 0..3 from the start
    restart();
    ASSERT_NE(table(0), nullptr);
    EXPECT_EQ(find_dali_group_of_group(0, 5), 255);
    EXPECT_TRUE(virtual_list(0).empty());
    // After a search found more gear the group is allocated once, and only once.
    gear_on(0, 5);
    take();
    EXPECT_EQ(broadcast2Group(0), 0);
    EXPECT_EQ(find_dali_group_of_group(0, 5), 0);
    // Gear that still held the number leave it first.
    EXPECT_EQ(take(), (std::vector<std::string>{"00: FF 70 FF 70", "00: 01 60 01 60", "00: 03 60 03 60",
                                                "00: 05 60 05 60"}));
    EXPECT_EQ(broadcast2Group(0), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(Groups, DeletingAHolderHandsItsDaliGroupToTheLargestVirtualGroup) {
    // 16 groups of 2 hold DALI groups 0..15; groups of 2, 4 and 7 members are virtual.
    std::string rows;
    for (int i = 0; i < 16; ++i) {
        add(10 + i, 0, {static_cast<uint16_t>(i), static_cast<uint16_t>(i + 16)});
        rows += "insert into daliGroup values(0," + std::to_string(i) + "," + std::to_string(10 + i) + ",2);";
    }
    add(40, 0, {40, 41});
    add(41, 0, {42, 43, 44, 45});
    add(42, 0, {50, 51, 52, 53, 54, 55, 56});
    exec_file(grpdb(), rows);
    restart();
    ASSERT_EQ(findLocalGrpByDaliGrp(0, 5, nullptr), 15);
    EXPECT_EQ(virtual_list(0), (std::vector<std::pair<int, int>>{{40, 2}, {41, 4}, {42, 7}}));
    take();
    EXPECT_EQ(delete_channel_group(15), 0);
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 5, nullptr), 42);
    EXPECT_EQ(take(), (std::vector<std::string>{"00: FF 75 FF 75", "00: 65 65 65 65", "00: 67 65 67 65",
                                                "00: 69 65 69 65", "00: 6B 65 6B 65", "00: 6D 65 6D 65",
                                                "00: 6F 65 6F 65", "00: 71 65 71 65"}));
    EXPECT_EQ(query_int(grpdb(), "select groupId from daliGroup where channel=0 and daliGid=5;"), 42);
    EXPECT_EQ(table(0)->daliGrpValid, 0xFFFF);
    EXPECT_EQ(virtual_list(0), (std::vector<std::pair<int, int>>{{40, 2}, {41, 4}}));
}

TEST_F(Groups, MembershipAddsOnceRemovesWithItsFrameAndLooksUpUnderTheLock) {
    add(7, 1, {3, 4});
    add(7, 1, {3});
    EXPECT_EQ(group_members_on_channel(1, 7, nullptr, 0), 0);
    g_device_t out[8];
    EXPECT_EQ(group_members_on_channel(1, 7, out, 8), 2);
    EXPECT_EQ(alloc(1, 7, 2).daliGroupId, 0);
    take();
    EXPECT_EQ(remove_group_device(7, member(DEV_TYPE_DIMMER, 1, 9)), -1);
    EXPECT_EQ(remove_group_device(7, member(DEV_TYPE_DIMMER, 1, 4)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"01: 09 70 09 70"});
    EXPECT_EQ(group_members_on_channel(1, 7, out, 8), 1);
    EXPECT_EQ(query_int(grpdb(), "select deviceSum from daliGroup where groupId=7;"), 1);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from grouptable where gid=7;"), 1);
    EXPECT_EQ(findDeviceFromGroup(member(DEV_TYPE_DIMMER, 1, 3), 7, 1), 1);
    EXPECT_EQ(findDeviceFromGroup(member(DEV_TYPE_DIMMER, 1, 4), 7, 1), -1);

    std::atomic<int> state{0};
    std::thread holder([&] {
        entry_lock_group();
        state = 1;
        while (state != 2) std::this_thread::yield();
        entry_unlock_group();
    });
    while (state != 1) std::this_thread::yield();
    EXPECT_EQ(tryFindDeviceFromGroup(member(DEV_TYPE_DIMMER, 1, 3), 7, 1), -2);
    state = 2;
    holder.join();
    EXPECT_EQ(tryFindDeviceFromGroup(member(DEV_TYPE_DIMMER, 1, 3), 7, 1), 1);
}

TEST_F(Groups, DaliGroupRecordForTheReport) {
    add(300, 2, {1, 2});
    localGroup_t r{};
    r.daliGrpFlag = 1;
    r.daliGroupId = 4;  // prescribed, as the bus read does
    insertLocalGroup(2, 300, 2, &r);
    uint8_t rec[128];
    uint16_t n = 0;
    uint8_t flag = 0;
    while (mqttTxFrameRead(rec, &n, &flag) == 1) {
    }
    send_group_dali_group(300);
    ASSERT_EQ(mqttTxFrameRead(rec, &n, &flag), 1);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + n), (std::vector<uint8_t>{0x01, 0x2C, 0x00, 0x02, 0x04, 0x64}));
}

// ---- group control ----

struct control_case {
    const char* what;
    uint32_t dpid;
    std::vector<uint8_t> block;  // first bytes of the 32-byte block
    uint8_t inType;
    std::vector<std::string> frames;  // with lane
};

std::vector<uint8_t> level(uint16_t l) { return {0, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)}; }
std::vector<uint8_t> colour(const char* hsv) {
    std::vector<uint8_t> b(25, 0);
    memcpy(b.data() + 13, hsv, 12);
    return b;
}

TEST_F(Groups, ControlOfAGroupHoldingDaliGroupThree) {
    gear_on(0, 6);
    add(20, 0, {0, 1});
    for (int i = 0; i < 3; ++i) alloc(0, 90 + i, 2);  // DALI groups 0..2 taken
    ASSERT_EQ(alloc(0, 20, 2).daliGroupId, 3);
    const control_case cases[] = {
        {"switch on from nothing restores 50", 0x1, {1}, 0, {"D 00: 86 E5"}},
        {"switch on again goes to the last level", 0x1, {1}, 0, {"D 00: 87 0A"}},
        {"switch off", 0x1, {0}, 0, {"D 00: 86 00"}},
        {"level 994 is 99 %", 0x2, level(994), 0, {"D 00: 86 FD"}},
        {"level 995 is 100 %", 0x2, level(995), 0, {"D 00: 86 FE"}},
        {"a level beyond the table is 100 %", 0x2, level(60000), 0, {"D 00: 86 FE"}},
        {"step up", 0x800, {}, 0, {"D 00: 87 03"}},
        {"colour temperature up", 0x400, {}, 0, {"D 00: C1 08 87 E8"}},
        {"0 K is 1000 K", 0x8, {}, 0, {"Q 00: C3 03 A3 E8 C1 08 87 E7 86 FE"}},
        // Red at 99 % (h 0, s 1000, v 1000 read as 990): 252 and the sRGB red point.
        {"colour: the group sequence in order, one lane",
         0x2000,
         colour("000003E803E8"),
         0,
         {"Q 00: A3 FC C3 00 C5 00 C1 08 87 EB A3 00 C3 00 C5 00 C1 08 87 EC 86 FE",
          "Q 00: C3 A3 A3 DB C1 08 87 E0 C3 54 A3 78 C1 08 87 E1 C1 08 87 E2"}},
        {"one-click colour ends with activate",
         0x2000,
         colour("000003E803E8"),
         6,
         {"Q 00: A3 FC C3 00 C5 00 C1 08 87 EB A3 00 C3 00 C5 00 C1 08 87 EC C1 08 87 E2",
          "Q 00: C3 A3 A3 DB C1 08 87 E0 C3 54 A3 78 C1 08 87 E1 C1 08 87 E2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t block[32] = {};
        if (!c.block.empty()) memcpy(block, c.block.data(), c.block.size());
        take();
        EXPECT_EQ(group_device_control(20, c.dpid, block, c.inType), 1);
        EXPECT_EQ(take(true), c.frames);
    }
    // Full red converts to exactly 255, which DALI reads as MASK ("no change"): 254 goes out.
    uint8_t red[32] = {};
    const std::vector<uint8_t> full = colour("016803E803E8");
    memcpy(red, full.data(), full.size());
    take();
    EXPECT_EQ(group_device_control(20, 0x2000, red, 0), 1);
    const std::vector<std::string> frames = take(true);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].substr(0, 23), "Q 00: A3 FE C3 00 C5 00");
    uint8_t on[32] = {1};
    EXPECT_EQ(group_device_control(999, 0x1, on, 0), -1);
}

TEST_F(Groups, MembersFollowTheGroupFramesInRecordsAndReports) {
    gear_on(0, 4);
    add(21, 0, {0, 1});
    alloc(0, 21, 2);
    uint8_t block[32] = {0, 0x01, 0xF4};  // 50 %
    take();
    EXPECT_EQ(group_device_control(21, 0x2, block, 0), 1);
    EXPECT_EQ(take(true), std::vector<std::string>{"D 00: 80 E5"});
    for (uint16_t a : {0, 1}) {
        channel_device_t* d = find(0, DEV_TYPE_DIMMER, a);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->mDeviceData.dimmer, 50);
        EXPECT_EQ(d->mDeviceIotData.brightValue, 500);
    }
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceData.dimmer, 0);
    EXPECT_EQ(getGroupStatus(21), 50);
}

TEST_F(Groups, CompleteGroupsBroadcastAndVirtualGroupsDriveEachMember) {
    gear_on(0, 2);
    gear_on(1, 3);
    add(30, 0, {0, 1});     // all gear of channel 0
    add(31, 1, {0, 2});     // two of three on channel 1, no DALI group: virtual
    uint8_t none[32] = {};
    take();
    EXPECT_EQ(group_device_control(30, 0x400, none, 0), 1);
    EXPECT_EQ(take(true), std::vector<std::string>{"D 00: C1 08 FF E8"});
    uint8_t half[32] = {0, 0x01, 0xF4};
    EXPECT_EQ(group_device_control(31, 0x2, half, 0), 1);
    EXPECT_EQ(take(true), (std::vector<std::string>{"D 01: 00 E5", "D 01: 04 E5"}));
    EXPECT_EQ(find(1, DEV_TYPE_DIMMER, 1)->mDeviceData.dimmer, 0);
}

// ---- commands ----

void command(int code, const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr) << text;
    mqtt_cmd_status_begin();
    mqtt_handle_group_cmd(3, root, nullptr, "m", "sn", 0, code);
    mqtt_cmd_status_end();
    cJSON_Delete(root);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
}

TEST_F(Groups, AddingToAGroupProgramsWhatIsNewAndUsesUpNoSecondDaliGroup) {
    command(8, R"({"channel":0,"groupId":1,"data":[{"devType":"0101","address":0},{"address":1}]})");
    // A number taken afresh is first cleared from every gear of the channel.
    EXPECT_EQ(take(), (std::vector<std::string>{"00: FF 70 FF 70", "00: 01 60 01 60", "00: 03 60 03 60"}));
    command(8, R"({"channel":0,"groupId":1,"data":[{"devType":"0101","address":1},{"address":2}]})");
    EXPECT_EQ(take(), std::vector<std::string>{"00: 05 60 05 60"});
    EXPECT_EQ(table(0)->daliGrpValid, 0x0001);
    EXPECT_EQ(query_int(grpdb(), "select deviceSum from daliGroup where groupId=1;"), 3);
    // A one-member group stays virtual; once it has two, both members join its DALI group.
    command(8, R"({"channel":0,"groupId":2,"data":[{"devType":"0101","address":3}]})");
    EXPECT_TRUE(take().empty());
    command(8, R"({"channel":0,"groupId":2,"data":[{"devType":"0101","address":4}]})");
    EXPECT_EQ(take(), (std::vector<std::string>{"00: FF 71 FF 71", "00: 07 61 07 61", "00: 09 61 09 61"}));
    // Addresses beyond 63 and other types change nothing on the bus.
    command(8, R"({"channel":0,"groupId":3,"data":[{"devType":"0101","address":127},{"devType":"0201","address":5}]})");
    EXPECT_TRUE(take().empty());
    g_device_t out[4];
    EXPECT_EQ(group_members_on_channel(0, 3, out, 4), 0);
}

// The file may not grow and the daliGroup table has no room left, while grouptable's page still
// has: of a new group's rows, only its DALI group's does not fit. The filler rows are no larger
// than that row in any of the table's trees.
void fill_dali_group_rows() {
    sql_stmt pages(sqlGrp, "pragma page_count;");
    ASSERT_EQ(sqlite3_step(pages.s), SQLITE_ROW);
    const std::string limit = "pragma max_page_count = " + std::to_string(sqlite3_column_int(pages.s, 0)) + ";";
    ASSERT_EQ(sqlite3_exec(sqlGrp, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    int rc = SQLITE_OK;
    for (int c = -128; c < 128 && rc == SQLITE_OK; ++c) {
        if (c >= 0 && c <= 4) continue;
        for (int n = 0; n < 2 && rc == SQLITE_OK; ++n) {
            const std::string row = "insert into daliGroup values(" + std::to_string(c) + "," + std::to_string(n) + "," +
                                    std::to_string(n) + ",1);";
            rc = sqlite3_exec(sqlGrp, row.c_str(), nullptr, nullptr, nullptr);
        }
    }
    ASSERT_EQ(rc, SQLITE_FULL);
}

TEST_F(Groups, AddGroupWhoseDaliGroupRowDoesNotFitChangesNothing) {
    fill_dali_group_rows();
    const std::string request =
        R"({"channel":3,"groupId":300,"name":"Hall","data":[{"devType":"0101","address":0},{"address":1}]})";
    command(8, request);
    // Neither the members' rows nor the model nor the gear took the group.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(query_int(grpdb(), "select count(*) from grouptable where gid=300;"), 0);
    g_device_t out[4];
    EXPECT_EQ(group_members_on_channel(3, 300, out, 4), 0);
    EXPECT_EQ(find_dali_group_of_group(3, 300), -1);
    EXPECT_TRUE(table(3) == nullptr || table(3)->daliGrpValid == 0);
    // With room again the same request stores the group and programs its members.
    ASSERT_EQ(sqlite3_exec(sqlGrp, "pragma max_page_count = 1000000;", nullptr, nullptr, nullptr), SQLITE_OK);
    command(8, request);
    EXPECT_EQ(take(), (std::vector<std::string>{"03: FF 70 FF 70", "03: 01 60 01 60", "03: 03 60 03 60"}));
    EXPECT_EQ(query_int(grpdb(), "select count(*) from grouptable where gid=300;"), 2);
    EXPECT_EQ(query_int(grpdb(), "select daliGid from daliGroup where channel=3 and groupId=300;"), 0);
    EXPECT_EQ(group_members_on_channel(3, 300, out, 4), 2);
}

TEST_F(Groups, GetGroupStopEndsOnlyAGroupRead) {
    mqttSearchBusFlag.store(1);
    bus_cmd_t.busFlag = DEVICE_BUS;
    command(10, R"({"getFlag":"stop"})");
    EXPECT_EQ(mqttSearchBusFlag.load(), 1);  // a device search goes on
    bus_cmd_t.busFlag = GROUP_BUS;
    command(10, R"({"getFlag":"stop"})");
    EXPECT_EQ(mqttSearchBusFlag.load(), 0);
    command(10, R"({"getFlag":"busDevice"})");
    EXPECT_EQ(mqttSearchBusFlag.load(), 1);
    EXPECT_EQ(bus_cmd_t.busFlag, GROUP_BUS);
    mqttSearchBusFlag.store(0);
}

// ---- database ----

TEST_F(Groups, RepairKeepsOneRowPerGroupAndDaliGroup) {
    close_group_db();
    exec_file(grpdb(), "drop index if exists daliGroup_channel_group_idx; drop index if exists daliGroup_channel_dali_idx;"
                       "delete from daliGroup; insert into daliGroup values(0,3,7,4); insert into daliGroup values(0,3,9,5);"
                       "insert into daliGroup values(0,20,8,2);");
    ASSERT_EQ(group_sqlite_db_prepare(), 0);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from daliGroup;"), 1);
    EXPECT_EQ(query_int(grpdb(), "select groupId*100+deviceSum from daliGroup where daliGid=3;"), 905);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from sqlite_master where name like 'daliGroup_channel_%_idx';"), 2);
    // A new assignment removes the rows it conflicts with.
    exec_file(grpdb(), "insert into daliGroup values(1,2,9,3); insert into daliGroup values(1,5,4,3);");
    EXPECT_EQ(insert_daliGrp_db(1, 5, 9, 6), 0);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from daliGroup where channel=1;"), 1);
    EXPECT_EQ(query_int(grpdb(), "select groupId from daliGroup where channel=1 and daliGid=5;"), 9);
    EXPECT_EQ(insert_daliGrp_db(1, 16, 9, 6), -1);
    // A failing insert leaves the delete undone.
    exec_file(grpdb(), "create trigger no_more before insert on daliGroup begin select raise(abort,'full'); end;");
    EXPECT_EQ(insert_daliGrp_db(1, 7, 9, 6), -1);
    EXPECT_EQ(query_int(grpdb(), "select daliGid from daliGroup where channel=1 and groupId=9;"), 5);
}

TEST_F(Groups, ARestartReloadsGroupsNamesDaliGroupsAndDropsOrphans) {
    gear_on(0, 5);
    gear_on(1, 5);
    add(1, 0, {0, 1, 2}, "it's \"quoted\"");
    add(1, 1, {3, 4}, "it's \"quoted\"");
    add(2, 0, {3, 4});
    alloc(0, 1, 3);
    alloc(1, 1, 2);
    ASSERT_EQ(update_groupdb_by_group_id(1, "Hall; drop table grouptable;"), 0);
    update_group_name(1, "Hall; drop table grouptable;");
    exec_file(grpdb(), "insert into grouptable values(3,4,NULL,257,1,'x');"
                       "insert into daliGroup values(0,9,77,2);");  // DALI group 9 held by nobody
    restart();
    EXPECT_EQ(find_dali_group_of_group(0, 1), 0);
    EXPECT_EQ(find_dali_group_of_group(1, 1), 0);
    EXPECT_EQ(find_dali_group_of_group(0, 2), -1);
    EXPECT_EQ(virtual_list(0), (std::vector<std::pair<int, int>>{{2, 2}}));
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 9, nullptr), -1);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from daliGroup where groupId=77;"), 0);
    char* list = getGroupDeviceList("m1");
    ASSERT_NE(list, nullptr);
    std::string text(list);
    free(list);
    EXPECT_NE(text.find("\"name\":\t\"Hall; drop table grouptable;\""), std::string::npos) << text;
    EXPECT_EQ(text.find("quoted"), std::string::npos) << text;
    EXPECT_NE(text.find("\"groupId\":\t4,\n\t\t\t\t\t\"name\":\t\"\""), std::string::npos) << text;
    // A device present in several rows of one group lists the group once.
    exec_file(grpdb(), "insert into grouptable values(0,1,'x',257,0,'');");
    beyond_group_t* head = nullptr;
    sync_group_db_device(&head, gear(DEV_TYPE_DIMMER, 0, 0));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->groupId, 1);
    EXPECT_EQ(head->next, nullptr);
    delete head;
    // Deleting the whole group removes its rows on every channel.
    delete_channel_group(1);
    g_device_t all{0xFFFF, 0, 3, nullptr};
    EXPECT_EQ(delete_groupdb(3, 1, all), 0);
    EXPECT_EQ(query_int(grpdb(), "select count(*) from grouptable where gid=1;"), 0);
    restart();
    EXPECT_EQ(find_dali_group_of_group(0, 1), -1);
    // The DALI group it freed went to the virtual group, and stays with it.
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 0, nullptr), 2);
}

}  // namespace
