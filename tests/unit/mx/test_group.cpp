// Single-bus group model, control and database: the DALI group allocator (free numbers, a full
// bus, demotion of the smallest, all-gear groups), deletion with promotion and its frames and
// report records, the frames of each control on a DALI group, by broadcast and member by member,
// the members' recorded state, and the database round trip with its clean-up of stale rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bitset>
#include <set>
#include <string>

#include "device/device_control.h"
#include "device_support.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "scene/scene.h"

namespace {

using namespace devtest;

class Group : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        group_reset_for_test();
        group_gloable_init();
        device_public.gearSum = 60;
        reports();
        clear_sent();
    }
    void TearDown() override {
        group_reset_for_test();
        Fixture::TearDown();
    }
    // A group of n members (types 0x0101, addresses from first) as "addGroup" makes it.
    localGroup_t make(int gid, int n, int first, bool allocate = true, uint16_t type = 0x0101) {
        localGroup_t req;
        if (allocate && n >= 2) insertLocalGroup(0, gid, static_cast<uint8_t>(n), &req);
        group_t g;
        g.group_id = gid;
        g.xyFlag = type == 0x0104 ? 1 : 0;
        snprintf(g.groupName, sizeof g.groupName, "g%d", gid);
        for (int i = 0; i < n; ++i) {
            channel_group_t c{};
            insert_group_device(c, g, g_device_t{type, static_cast<uint16_t>(first + i), 0}, 1);
        }
        return req;
    }
    int rows(const char* sql) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(sqlGrp, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    // Mask bits, DALI slots and rows agree, and no number is owned twice.
    void check_invariant() {
        std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
        const auto& lc = group_public.localChannelGroup.front();
        std::set<int> numbers;
        for (const auto& s : lc.DaliGroup) EXPECT_TRUE(numbers.insert(s.daliGroupId).second) << int(s.daliGroupId);
        EXPECT_EQ(std::bitset<16>(lc.daliGrpValid).count(), lc.DaliGroup.size());
        EXPECT_EQ(rows("select count(*) from daliGroup"), static_cast<int>(lc.DaliGroup.size()));
    }
    static std::string report(int gid, int dali) {
        return hex(Bytes{static_cast<uint8_t>(gid >> 8), static_cast<uint8_t>(gid), 0, 0, 0,
                         static_cast<uint8_t>(dali), 100});
    }
    static std::vector<std::string> report_list() {
        std::vector<std::string> out;
        for (auto& r : reports()) out.push_back(hex(r));
        return out;
    }
    static std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (auto& s : sent()) out.push_back(hex(s.frame));
        return out;
    }
};

TEST_F(Group, AllocatorFillsTheBusThenDemotesTheNewestSmallestOrStaysVirtual) {
    // Sixteen groups of 2..17 members take the numbers 0..15 in order.
    int addr = 0;
    for (int i = 0; i < 16; ++i) {
        const localGroup_t r = make(100 + i, 2 + i, addr);
        addr = (addr + 2 + i) % 60;
        EXPECT_EQ(r.handleType, ADD_DALI_GRP) << i;
        EXPECT_EQ(r.daliGroupId, i);
        check_invariant();
    }
    // A new group of 2 is not larger than the smallest: virtual, result untouched.
    localGroup_t r = make(200, 2, 0);
    EXPECT_EQ(r.handleType, 0);
    EXPECT_EQ(r.daliGroupId, DALI_GROUP_VIRTUAL);
    EXPECT_EQ(group_dali_slot(0, 200), -1);
    check_invariant();
    reports();
    // A group of 5 takes number 0 from group 100 (2 members), which becomes virtual and is told so.
    r = make(201, 5, 0);
    EXPECT_EQ(r.handleType, ADD_DELETE_DALI_GRP);
    EXPECT_EQ(r.daliGroupId, 0);
    EXPECT_EQ(group_dali_slot(0, 201), 0);
    EXPECT_EQ(group_dali_slot(0, 100), -1);
    EXPECT_EQ(report_list(), std::vector<std::string>{report(100, 255)});
    uint8_t sum = 0;
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 0, &sum), 201);
    EXPECT_EQ(sum, 5);
    check_invariant();
    // Two of equal size at the head: the one inserted last is demoted. 100 and 200 are virtual
    // now; group 101 (3 members, number 1) is the smallest DALI group.
    r = make(202, 4, 0);
    EXPECT_EQ(r.daliGroupId, 1);
    r = make(203, 5, 0);  // smallest now: 102 (4 members, number 2) and 202 (4, newer)
    EXPECT_EQ(r.handleType, ADD_DELETE_DALI_GRP);
    EXPECT_EQ(r.daliGroupId, 1);
    EXPECT_EQ(group_dali_slot(0, 202), -1);
    EXPECT_EQ(group_dali_slot(0, 102), 2);
    check_invariant();
}

TEST_F(Group, AllGearGroupsAndRepeatedAllocationKeepOneSlot) {
    device_public.gearSum = 3;
    localGroup_t r = make(1, 3, 0);
    EXPECT_EQ(r.handleType, 0);  // all gear: no DALI group at all
    EXPECT_EQ(group_dali_slot(0, 1), -1);
    // The allocator called again for a group that owns a number hands back the same one.
    device_public.gearSum = 60;
    r = make(2, 2, 10);
    EXPECT_EQ(r.daliGroupId, 0);
    localGroup_t again;
    EXPECT_EQ(insertLocalGroup(0, 2, 3, &again), 1);
    EXPECT_EQ(again.daliGroupId, 0);
    EXPECT_EQ(again.handleType, ADD_DALI_GRP);
    check_invariant();
    // Adding an existing member twice keeps one member and one row.
    make(2, 1, 10, false);
    EXPECT_EQ(getGroupInfor(0, 2, 0).deviceSum, 2);
    EXPECT_EQ(rows("select count(*) from grouptable where gid=2"), 2);
    EXPECT_EQ(getGroupInfor(0, 999, 0).daliGrpId, DALI_GROUP_VIRTUAL);
}

TEST_F(Group, MemberThatCompletesTheBusMarksTheGroupForBroadcast) {
    device_public.gearSum = 2;
    make(1, 2, 0, false);
    EXPECT_EQ(getGroupInfor(0, 1, 0).groupType, 1);
    // Not the last group of the list and fewer than 10 members: not marked.
    make(2, 1, 0, false);
    make(3, 1, 5, false);
    make(2, 1, 1, false);
    EXPECT_EQ(getGroupInfor(0, 2, 0).groupType, 0);
}

TEST_F(Group, DeletingADaliGroupHandsItsNumberToTheLargestVirtualGroup) {
    // Number 0 and 1 in use; the bus full is not needed: virtual groups come from a full bus.
    for (int i = 0; i < 16; ++i) make(100 + i, 2 + i, 0);
    make(200, 2, 40);  // virtual, 2 members
    make(201, 3, 50);  // not larger than the smallest (2): demotes 100
    EXPECT_EQ(group_dali_slot(0, 201), 0);
    reports();
    clear_sent();
    // Group 105 owns number 5; the largest virtual group is 201? No: 201 owns 0 now; virtual are
    // 200 (2) and 100 (2, demoted later, so it comes first); the last slot is the earliest, 200.
    localGroup_t req;
    delete_channel_group(0, 105, &req);
    EXPECT_EQ(req.handleType, ADD_DELETE_DALI_GRP);
    EXPECT_EQ(req.group_id, 200);
    EXPECT_EQ(group_dali_slot(0, 200), 5);
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].substr(0, 47), "A1 1A 09 01 00 0A 00 04 FF 75 FF 75 FF C0 FF C1");
    // Members 40 and 41 join number 5 in one batch: ADD twice and both queries each.
    EXPECT_EQ(sent()[1].cmd(), 0x0903);
    EXPECT_EQ(sent()[1].pairs(), "51 65 51 65 51 C0 51 C1 53 65 53 65 53 C0 53 C1");
    EXPECT_EQ(report_list(), (std::vector<std::string>{report(105, 255), report(200, 5)}));
    EXPECT_EQ(rows("select count(*) from grouptable where gid=105"), 0);
    EXPECT_EQ(rows("select count(*) from daliGroup where groupId=105"), 0);
    check_invariant();
    // With no virtual group left the number is simply released.
    delete_channel_group(0, 100, &req);  // virtual: nothing on the bus
    clear_sent();
    delete_channel_group(0, 106, &req);
    EXPECT_EQ(req.handleType, DELET_DALI_GRP);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 6, nullptr), -1);
    check_invariant();
}

TEST_F(Group, RemovalFrameLayout) {
    delete_group_frame(2, 1, 0xFF);
    delete_group_frame(3, 3, 2 * 7 + 1);
    EXPECT_EQ(frames(), (std::vector<std::string>{"A1 1A 09 01 00 0A 00 04 FF 72 FF 72 FF C0 FF C1 DE 32 0D 13",
                                                  hex(sent()[1].frame)}));
    EXPECT_EQ(sent()[1].cmd(), 0x0903);
    EXPECT_EQ(sent()[1].pairs(), "0F 73 0F 73 0F C0 0F C1");
}

struct ControlCase {
    const char* what;
    uint32_t dpid;
    Bytes data;
    std::vector<std::string> frames;  // whole frames, or their command and pairs "CMD: pairs"
};

TEST_F(Group, ControlOfADaliGroupSendsOneGroupFrameSet) {
    make(1, 2, 20);                           // number 0
    make(2, 2, 0, true, 0x0104);              // number 1, XY gear
    const ControlCase cases[] = {
        {"on, never dimmed: 50 %", 1, block(1), {"A1 1A 06 02 00 04 00 01 82 E5 CA E2 0D 13"}},
        {"on again: last active level", 1, block(1), {"0602: 83 0A"}},
        {"off", 1, block(0), {"0602: 82 00"}},
        {"level 995 is 100 %", 2, block(0, 995), {"0602: 82 FE"}},
        {"level 4 is 0 %", 3, block(1, 4), {"0602: 82 00"}},
        {"up", 0x80, block(0), {"0602: 83 01"}},
        {"step down", 0x1000, block(0), {"0602: 83 04"}},
        {"cooler", 0x400, block(0), {"A1 1A 1F 02 00 08 00 00 A3 00 C1 08 83 E8 42 18 0D 13"}},
        {"colour temperature 0 is 10000 K, at the stored level (0)", 8 | 2, block(0, 500, 0),
         {"3102: C3 00 A3 64 C1 08 83 E7 82 E5"}},
        {"white only", 0x20, block(0, 0, 0, 7), {"3201: A3 00 C3 00 C5 00 C1 08 83 EB A3 07 C3 00 C5 00 C1 08 83 EC 82 E5"}},
    };
    for (const auto& c : cases) {
        clear_sent();
        EXPECT_EQ(group_device_control(0, 2, c.dpid, c.data.data(), CONTRL_BY_OBJCT_IDLE), 1) << c.what;
        std::vector<std::string> got;
        for (auto& s : sent()) {
            char cmd[8];
            snprintf(cmd, sizeof cmd, "%04X", s.cmd());
            got.push_back(c.frames[0].size() > 4 && c.frames[0][4] == ':' ? std::string(cmd) + ": " + s.pairs()
                                                                            : hex(s.frame));
        }
        EXPECT_EQ(got, c.frames) << c.what;
    }
    // Colour on an XY group: the XY frame first, then the RGBWAF frame to the group.
    clear_sent();
    group_device_control(0, 2, 0x2000, block(0, 0, 0, 0, 0, "000003E803E8").data(), CONTRL_BY_OBJCT_IDLE);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].cmd(), 0x3302);
    EXPECT_EQ(sent()[0].frame.size(), 32u);
    EXPECT_EQ(sent()[1].cmd(), 0x3202);
    EXPECT_EQ(sent()[1].frame.size(), 34u);
    EXPECT_EQ(sent()[1].pairs().substr(0, 5), "A3 FC");  // red at value 990
    // A single-member group goes member by member even with a number of its own.
    make(3, 1, 30);
    clear_sent();
    group_device_control(0, 3, 2, block(0, 1000).data(), CONTRL_BY_OBJCT_IDLE);
    for (auto& s : sent()) EXPECT_NE(s.cmd(), 0x0602);
    // No group anywhere: -1; an unknown one among others: 0 and nothing sent.
    clear_sent();
    EXPECT_EQ(group_device_control(0, 77, 1, block(1).data(), CONTRL_BY_OBJCT_IDLE), 0);
    EXPECT_TRUE(sent().empty());
}

// A group recalled as a scene member: colour alone goes out with the group's level pair, colour
// with a colour temperature in the activation form followed by the colour temperature frame.
TEST_F(Group, SceneColourOnADaliGroupEndsWithItsLevel) {
    make(1, 2, 20);  // number 0
    make(2, 2, 0, true, 0x0104);  // number 1, XY gear
    auto member = [](int gid, uint32_t mask, uint16_t value, const char* hsv) {
        scene_device_t m;
        m.devType = 0x0401;
        m.address = static_cast<uint16_t>(gid);
        m.propType = mask;
        m.property.status = 1;
        m.property.value = value;
        m.property.cctValue = 2500;
        snprintf(m.property.hsv, sizeof m.property.hsv, "%s", hsv);
        return m;
    };
    auto got = [] {
        std::vector<std::string> out;
        for (auto& f : sent()) {
            char cmd[8];
            snprintf(cmd, sizeof cmd, "%04X", f.cmd());
            out.push_back(std::string(cmd) + ": " + f.pairs());
        }
        return out;
    };
    group_control_by_scene(9, member(1, 2, 500, ""), CONTRL_BY_OBJCT_IDLE);  // level 50 %
    clear_sent();
    group_control_by_scene(9, member(1, 0x2000, 0, "000003E803DE"), CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(got(), (std::vector<std::string>{"3202: A3 FC C3 00 C5 00 C1 08 81 EB A3 00 C3 00 C5 00 C1 08 81 EC 80 E5"}));
    clear_sent();
    group_control_by_scene(9, member(1, 0x2000 | 0x8, 0, "000003E803DE"), CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(got(), (std::vector<std::string>{
                         "3202: A3 FC C3 00 C5 00 C1 08 81 EB A3 00 C3 00 C5 00 C1 08 81 EC C1 08 81 E2",
                         "3102: C3 01 A3 90 C1 08 81 E7 80 E5"}));
    // On XY gear the XY frame comes first.
    clear_sent();
    group_control_by_scene(9, member(2, 0x2000, 0, "000003E803DE"), CONTRL_BY_OBJCT_IDLE);
    const auto xy = got();
    ASSERT_EQ(xy.size(), 2u);
    EXPECT_EQ(xy[0].substr(0, 5), "3302:");
    EXPECT_EQ(xy[1].substr(xy[1].size() - 5), "82 00");
}

// Full red converts to exactly 255, which DALI reads as MASK ("no change"): every group path
// sends 254, as the lamp's own command does.
TEST_F(Group, FullColourIsNever255) {
    make(1, 2, 20);  // number 0
    const Bytes red = block(0, 0, 0, 0, 0, "016803E803E8");
    clear_sent();
    group_device_control(0, 1, 0x2000, red.data(), CONTRL_BY_OBJCT_IDLE);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent()[0].pairs().substr(0, 17), "A3 FE C3 00 C5 00");
    scene_device_t m;
    m.devType = 0x0401;
    m.address = 1;
    m.propType = 0x2000;
    snprintf(m.property.hsv, sizeof m.property.hsv, "%s", "016803E803E8");
    clear_sent();
    group_control_by_scene(9, m, CONTRL_BY_OBJCT_IDLE);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent()[0].pairs().substr(0, 17), "A3 FE C3 00 C5 00");
    // A group of every lamp: by broadcast.
    device_public.gearSum = 2;
    add(0x0105, 0);
    add(0x0105, 1);
    device_public.gearSum = 2;
    group_t all;
    all.group_id = 5;
    insert_group_device(channel_group_t{}, all, g_device_t{0x0105, 0, 0}, 1);
    insert_group_device(channel_group_t{}, all, g_device_t{0x0105, 1, 0}, 1);
    ASSERT_EQ(getGroupInfor(0, 5, 0).groupType, 1);
    clear_sent();
    group_device_control(0, 5, 0x2000, red.data(), CONTRL_BY_OBJCT_IDLE);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent()[0].cmd(), 0x3201);
    EXPECT_EQ(sent()[0].pairs().substr(0, 17), "A3 FE C3 00 C5 00");
}

TEST_F(Group, MembersFollowTheGroupAndInTypesDecideWhatIsRecorded) {
    add(0x0101, 20);
    add(0x0101, 21);
    make(1, 2, 20);
    clear_sent();
    reports();
    EXPECT_EQ(group_device_control(0, 1, 3, block(1, 800).data(), CONTRL_BY_OBJCT_IDLE), 1);
    EXPECT_EQ(find(0x0101, 20)->mDeviceIotData.bright_value, 800);
    EXPECT_EQ(find(0x0101, 21)->mDeviceIotData.bright_value, 800);
    EXPECT_FALSE(reports().empty());
    // The start of a long press records nothing.
    EXPECT_EQ(group_device_control(0, 1, 2, block(0, 300).data(), CONTRL_BY_OBJCT_PANEL_LONG_START), 0);
    EXPECT_EQ(find(0x0101, 20)->mDeviceIotData.bright_value, 800);
    // A membership the registry marked off switches the group's level off (the registry's
    // update re-enters the group lock held by control).
    find(0x0101, 20)->beyond_group = static_cast<beyond_group_t*>(calloc(1, sizeof(beyond_group_t)));
    find(0x0101, 20)->beyond_group->groupId = 1;
    EXPECT_EQ(group_device_control(0, 1, 2, block(0, 600).data(), CONTRL_BY_OBJCT_IDLE), 1);
    EXPECT_EQ(getGroupInfor(0, 1, 0).brightness, 0);
    EXPECT_EQ(find(0x0101, 20)->beyond_group->status, 1);
}

TEST_F(Group, AllGearGroupIsDrivenByBroadcastAndVirtualGroupsMemberByMember) {
    device_public.gearSum = 2;
    add(0x0101, 0);
    add(0x0102, 1);
    device_public.gearSum = 2;
    group_t all;
    all.group_id = 1;
    insert_group_device(channel_group_t{}, all, g_device_t{0x0101, 0, 0}, 1);
    insert_group_device(channel_group_t{}, all, g_device_t{0x0102, 1, 0}, 1);
    ASSERT_EQ(getGroupInfor(0, 1, 0).groupType, 1);
    clear_sent();
    group_device_control(0, 1, 2, block(0, 500).data(), CONTRL_BY_OBJCT_IDLE);
    ASSERT_GE(sent().size(), 1u);
    EXPECT_EQ(hex(sent()[0].frame).substr(0, 29), "A1 1A 06 01 00 04 00 01 FE E5");
    EXPECT_EQ(find(0x0102, 1)->mDeviceIotData.bright_value, 500);
    // A virtual group of two: one batched frame of both members.
    device_public.gearSum = 60;
    group_t g;
    g.group_id = 2;
    for (uint16_t a : {0, 1}) insert_group_device(channel_group_t{}, g, g_device_t{a == 0 ? uint16_t(0x0101) : uint16_t(0x0102), a, 0}, 1);
    clear_sent();
    group_device_control(0, 2, 2, block(0, 1000).data(), CONTRL_BY_OBJCT_IDLE);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].cmd(), 0x0603);
    EXPECT_EQ(sent()[0].pairs(), "00 FE 02 FE");
}

TEST_F(Group, DatabaseRoundTripAndStaleRows) {
    make(1, 2, 0, true, 0x0104);  // XY flag from the first row
    make(1, 1, 5, false, 0x0101);
    make(2, 2, 10);
    make(3, 3, 20, false);  // virtual
    update_groupdb(0, 2, "O'Brien \xC3\xA9");
    update_group_name(0, 2, "O'Brien \xC3\xA9");
    // Rows of a group that no longer has members, and a second number claimed for group 2.
    sqlite3_exec(sqlGrp, "insert into daliGroup values(0,9,77,4); insert into daliGroup values(0,12,2,2);", nullptr,
                 nullptr, nullptr);
    group_gloable_init();
    const group_t g1 = getGroupInfor(0, 1, 0);
    EXPECT_EQ(g1.deviceSum, 3);
    EXPECT_EQ(g1.xyFlag, 1);
    ASSERT_EQ(g1.g_device.size(), 3u);
    EXPECT_EQ(g1.g_device[2].address, 5);
    EXPECT_STREQ(getGroupInfor(0, 2, 0).groupName, "O'Brien \xC3\xA9");
    EXPECT_EQ(group_dali_slot(0, 1), 0);
    EXPECT_EQ(group_dali_slot(0, 2), 1);
    EXPECT_EQ(group_dali_slot(0, 3), -1);
    EXPECT_EQ(findLocalGrpByDaliGrp(0, 9, nullptr), -1);
    EXPECT_EQ(rows("select count(*) from daliGroup where groupId=77"), 0);
    EXPECT_EQ(get_dali_group_db(0, 2), 1);
    // The registry's view of a member: its groups once, and the DALI groups' mask.
    beyond_group_t* list = nullptr;
    device_infor_class d = dev(0x0101, 5);
    EXPECT_EQ(sync_group_db_device(&list, d), 1 << 0);
    EXPECT_EQ(sync_group_db_device(&list, d), 1 << 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->groupId, 1);
    EXPECT_EQ(list->status, 1);
    EXPECT_EQ(list->next, nullptr);
    free(list);
    // Deleting removes every row of the group.
    delete_channel_group(0, 1, nullptr);
    EXPECT_EQ(rows("select count(*) from grouptable where gid=1"), 0);
    EXPECT_EQ(rows("select count(*) from daliGroup where groupId=1"), 0);
    // Member rows with an empty daliGroup table: all virtual after the load.
    sqlite3_exec(sqlGrp, "delete from daliGroup;", nullptr, nullptr, nullptr);
    group_gloable_init();
    EXPECT_EQ(group_dali_slot(0, 2), -1);
    EXPECT_EQ(group_public.localChannelGroup.front().virtualGroup.size(), 2u);
}

}  // namespace
