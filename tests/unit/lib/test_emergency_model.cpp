// The shared emergency model: group classification and DALI group slots, the membership frames,
// test plans and their database, and the plan words and next times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "emergency/emergency_model.h"
#include "platform/db.h"
#include "testutil/db_full.h"
#include "testutil/temp_root.h"

namespace {

// Drives the emergency model directly, with a capturing sender in place of the real transmit path.
// Tests put units online, create groups and read back the type and DALI slot each group was given,
// while the captured frames show which units were told to join or leave. The plan tests clear the
// memory and load again from the database file, to tell what was stored from what was only
// remembered. Last come the interval words and next start times, which need no model.
struct frame_t {
    uint8_t ch, addr, op;
};
std::vector<frame_t> g_frames;

// Unpacks one membership frame. The address and command bytes appear twice because DALI
// configuration commands must be repeated to take effect. The address byte is twice the short
// address plus one, so 11 gives (11 - 1) / 2 = 5. The low half of the operation is the DALI group:
// 0x60 joins group 0, 0x61 joins group 1 and 0x70 leaves group 0.
int capture(uint16_t cmd, const uint8_t* p, uint16_t len, uint16_t cmdSum) {
    EXPECT_EQ(cmd, 0x1F02);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(cmdSum, 6);
    EXPECT_EQ(p[2], p[4]);
    EXPECT_EQ(p[3], p[5]);
    g_frames.push_back({p[1], static_cast<uint8_t>((p[2] - 1) / 2), p[3]});
    return 1;
}

class EmergencyModel : public ::testing::Test {
protected:
    TempRoot root;
    public_emergency_t emg;
    void SetUp() override {
        root.mkdir("/DALI");
        // Has to come before any group is created, since the frames go out through the sender
        // given here.
        emergency_platform_set({"/DALI/emergency.db", "emergency_db_init", capture});
        public_emergency_init(&emg);
        g_frames.clear();
    }
    void TearDown() override {
        public_emergency_clear(&emg);
        emergency_db_close();
    }
    // Both ends are included: online(0, 0, 9) adds ten units.
    void online(uint8_t ch, int from, int to) {
        for (int a = from; a <= to; ++a) ASSERT_EQ(dali_emergency_online_device_add(&emg, ch, static_cast<uint8_t>(a)), 0);
    }
    // Takes the lock itself, so a test must not call it while holding emg.lock; std::mutex is not
    // recursive.
    dali_emergency_group_t* group(uint16_t id) {
        std::lock_guard<std::mutex> l(emg.lock);
        return dali_emergency_group_find_locked(&emg, 0, id);
    }
};

TEST_F(EmergencyModel, AddAndFindUnits) {
    // DALI short addresses run from 0 to 63, so 64 is the first one refused.
    EXPECT_EQ(dali_emergency_online_device_add(&emg, 0, 64), -1);
    online(0, 3, 3);
    EXPECT_EQ(dali_emergency_online_device_add(&emg, 0, 3), 0);  // already there
    std::lock_guard<std::mutex> l(emg.lock);
    // Adding unit 3 twice succeeded both times but must count once.
    EXPECT_EQ(dali_emergency_channel_find_locked(&emg, 0)->online_device_count, 1);
    EXPECT_NE(dali_emergency_online_device_find_locked(&emg, 0, 3), nullptr);
    EXPECT_EQ(dali_emergency_online_device_find_locked(&emg, 1, 3), nullptr);
    EXPECT_EQ(dali_emergency_online_device_find_locked(&emg, 0, 64), nullptr);
}

TEST_F(EmergencyModel, ClassificationBroadcastVirtualReal) {
    online(0, 0, 1);
    const uint16_t two[] = {0, 1};
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 1, two, 2), 0);
    // The group holds both units that are online, so a broadcast reaches exactly its members and
    // no DALI slot is needed.
    EXPECT_EQ(group(1)->type, EMERGENCY_GROUP_TYPE_BROADCAST);
    online(0, 2, 2);
    const uint16_t one[] = {0};
    // Bringing unit 2 online does not by itself reclassify group 1 in this test; creating another
    // group makes the model work out all groups of the channel again.
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 2, one, 1), 0);  // rebuild: 2 of 3 online
    EXPECT_EQ(group(1)->type, EMERGENCY_GROUP_TYPE_VIRTUAL);
    // 255 stands for no DALI slot.
    EXPECT_EQ(group(1)->dali_group_addr, 255);
}

TEST_F(EmergencyModel, SeventeenCandidatesTakeSixteenSlots) {
    online(0, 0, 63);
    // Group i has 20 + i members... kept below the online count, so the largest ranks first.
    for (uint16_t id = 1; id <= 17; ++id) {
        std::vector<uint16_t> a;
        // Members are 0 up to id + 2, so group 1 has 4 and group 17 has 20. Each new group is
        // larger than those before it and goes to the front of the ranking.
        for (uint16_t k = 0; k < 3 + id; ++k) a.push_back(k);
        ASSERT_EQ(dali_emergency_group_create(&emg, 0, id, a.data(), static_cast<uint16_t>(a.size())), 0);
    }
    for (uint16_t id = 2; id <= 17; ++id) {
        EXPECT_EQ(group(id)->type, EMERGENCY_GROUP_TYPE_REAL);
        // Slots follow size, largest first: group 17 with 20 members gets slot 0 and group 2 with
        // 5 members gets slot 15.
        EXPECT_EQ(group(id)->dali_group_addr, 17 - id) << id;
    }
    // The smallest group is left over once the sixteen slots of a DALI channel are taken, although
    // it held one while there were fewer groups.
    EXPECT_EQ(group(1)->type, EMERGENCY_GROUP_TYPE_VIRTUAL);
    EXPECT_EQ(group(1)->dali_group_addr, 255);
}

TEST_F(EmergencyModel, NewLargerGroupMovesOlderOneWithRemoveThenAdd) {
    online(0, 0, 9);
    const uint16_t three[] = {0, 1, 2};
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 5, three, 3), 0);
    ASSERT_EQ(group(5)->dali_group_addr, 0);
    // Drops the frames of the first group, so the counts below belong to the move alone.
    g_frames.clear();
    const uint16_t four[] = {3, 4, 5, 6};
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 6, four, 4), 0);
    EXPECT_EQ(group(6)->dali_group_addr, 0);
    EXPECT_EQ(group(5)->dali_group_addr, 1);
    int add0 = 0, rem0 = 0, add1 = 0;
    for (auto& f : g_frames) {
        // Each comparison adds 0 or 1, giving a count per operation.
        add0 += f.op == 0x60;
        rem0 += f.op == 0x70;
        add1 += f.op == 0x61;
    }
    EXPECT_EQ(add0, 4);
    // The three units of group 5 leave slot 0 before it means group 6; without these frames they
    // would answer to both groups.
    EXPECT_EQ(rem0, 3);
    EXPECT_EQ(add1, 3);
}

TEST_F(EmergencyModel, TieGoesToPreviouslyRealGroup) {
    online(0, 0, 20);
    const uint16_t a[] = {0, 1, 2};
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 9, a, 3), 0);  // REAL at 0
    const uint16_t b[] = {3, 4, 5};
    // Both groups have three members. By id alone group 2 would win slot 0, but group 9 already
    // holds it, and keeping it there avoids moving its units.
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 2, b, 3), 0);  // was VIRTUAL, lower id
    EXPECT_EQ(group(9)->dali_group_addr, 0);
    EXPECT_EQ(group(2)->dali_group_addr, 1);
}

TEST_F(EmergencyModel, CreateErrorsAndReplacementKeepingAddress) {
    online(0, 0, 9);
    const uint16_t unknown[] = {40, 41};
    EXPECT_EQ(dali_emergency_group_create(&emg, 0, 3, unknown, 2), -3);
    // A group with no known member must not stay behind half created.
    EXPECT_EQ(group(3), nullptr);
    const uint16_t three[] = {0, 1, 2};
    ASSERT_EQ(dali_emergency_group_create(&emg, 0, 3, three, 3), 0);
    // Creating an existing id is refused even with the same members; changes go through the update
    // call.
    EXPECT_EQ(dali_emergency_group_create(&emg, 0, 3, three, 3), -2);
    // Group id 0 is not valid.
    EXPECT_EQ(dali_emergency_group_create(&emg, 0, 0, three, 3), -1);
    g_frames.clear();
    const uint16_t other[] = {4, 5, 6};
    ASSERT_EQ(dali_emergency_group_update_members(&emg, 0, 3, other, 3), 0);
    ASSERT_EQ(group(3)->dali_group_addr, 0);
    // Old members leave DALI group 0 and the new ones join it, though the address is kept.
    std::vector<std::pair<int, int>> got;
    for (auto& f : g_frames) got.push_back({f.addr, f.op});
    // All removals come before the additions, and each set runs from the highest address down. The
    // order is part of the expectation because the vectors are compared element by element.
    std::vector<std::pair<int, int>> want = {{2, 0x70}, {1, 0x70}, {0, 0x70}, {6, 0x60}, {5, 0x60}, {4, 0x60}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(dali_emergency_group_update_members(&emg, 0, 77, other, 3), -2);
}

TEST_F(EmergencyModel, GroupMemberFrameRefusesBadArguments) {
    EXPECT_EQ(dali_drv_group_member_frame(0, 64, 0, 0x60), -1);
    // Group numbers end at 15, so both calls must fail before anything reaches the sender.
    EXPECT_EQ(dali_drv_group_member_frame(0, 1, 16, 0x60), -1);
    EXPECT_TRUE(g_frames.empty());
}

// Links the elements of g in place and points the plan at the first. The plan borrows that memory,
// so g must outlive it and must not be resized while the plan is in use.
dali_emergency_test_plan_t make_plan(uint32_t id, std::vector<dali_emergency_test_plan_group_t>& g) {
    dali_emergency_test_plan_t p{};
    p.id = id;
    snprintf(p.name, sizeof p.name, "plan %u", id);
    snprintf(p.testMethod, sizeof p.testMethod, "functionTest");
    snprintf(p.testInterval, sizeof p.testInterval, "Weekly");
    snprintf(p.startTime, sizeof p.startTime, "2030-01-02 03:04");
    // Written as i + 1 < size because size() - 1 would wrap round for an empty vector.
    for (size_t i = 0; i + 1 < g.size(); ++i) g[i].next = &g[i + 1];
    p.group_head = g.empty() ? nullptr : &g[0];
    p.group_count = static_cast<uint16_t>(g.size());
    return p;
}

TEST_F(EmergencyModel, PlansSurviveReloadInDescendingOrder) {
    // Deliberately not in ascending order, so the reload shows that the order of groups within a
    // plan is kept.
    std::vector<dali_emergency_test_plan_group_t> g = {{3, nullptr}, {1, nullptr}};
    auto p1 = make_plan(1, g);
    ASSERT_EQ(dali_emergency_test_plan_upsert(&emg, &p1, 1), 0);
    std::vector<dali_emergency_test_plan_group_t> g2 = {{7, nullptr}};
    auto p2 = make_plan(2, g2);
    ASSERT_EQ(dali_emergency_test_plan_upsert(&emg, &p2, 1), 0);
    // With memory emptied and the connection closed, whatever the load finds can only come from
    // the file.
    public_emergency_clear(&emg);
    emergency_db_close();
    ASSERT_EQ(emergency_test_plan_db_load(&emg), 0);
    std::lock_guard<std::mutex> l(emg.lock);
    ASSERT_NE(emg.test_plan_head, nullptr);
    EXPECT_EQ(emg.test_plan_head->id, 2u);
    auto* p = dali_emergency_test_plan_find_locked(&emg, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "plan 1");
    ASSERT_EQ(p->group_count, 2);
    EXPECT_EQ(p->group_head->group_id, 3);
    EXPECT_EQ(p->group_head->next->group_id, 1);
}

// A full file: a plan that cannot be stored, or whose row cannot go, leaves the plans in memory
// as they were (the row first, memory after).
TEST_F(EmergencyModel, APlanChangeTheFileCannotTakeLeavesThePlans) {
    // Must exist before emergency_db_init opens the database, or there would be no connection to
    // fill later.
    testutil::db_capture connection;
    ASSERT_EQ(emergency_db_init(), 0);
    ASSERT_NE(connection.first(), nullptr);
    std::vector<dali_emergency_test_plan_group_t> g = {{1, nullptr}};
    auto kept = make_plan(1, g);
    // Stored while there is still room; this is the state that every later failure must preserve.
    ASSERT_EQ(dali_emergency_test_plan_upsert(&emg, &kept, 1), 0);
    const std::string file = root.path("/DALI/emergency.db");
    for (const char* event : {"insert", "delete"})
        ASSERT_TRUE(testutil::db_grow_on(file, "tb_emergency_test_plan", event));
    ASSERT_TRUE(testutil::db_fill(connection.first()));
    auto changed = make_plan(1, g);
    snprintf(changed.name, sizeof changed.name, "changed");
    auto added = make_plan(2, g);
    // Covers the three kinds of change in turn: replacing a stored plan, adding a new one and
    // deleting.
    EXPECT_NE(dali_emergency_test_plan_upsert(&emg, &changed, 1), 0);
    EXPECT_NE(dali_emergency_test_plan_upsert(&emg, &added, 1), 0);
    EXPECT_NE(dali_emergency_test_plan_delete(&emg, 1, 1), 0);
    {
        std::lock_guard<std::mutex> l(emg.lock);
        auto* p = dali_emergency_test_plan_find_locked(&emg, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, "plan 1");
        EXPECT_EQ(dali_emergency_test_plan_find_locked(&emg, 2), nullptr);
    }
    // Reads the file afresh, since memory alone could look right while the row had changed.
    public_emergency_clear(&emg);
    ASSERT_EQ(emergency_test_plan_db_load(&emg), 0);
    std::lock_guard<std::mutex> l(emg.lock);
    auto* p = dali_emergency_test_plan_find_locked(&emg, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "plan 1");
    EXPECT_EQ(dali_emergency_test_plan_find_locked(&emg, 2), nullptr);
}

TEST_F(EmergencyModel, GroupTextParsingAndDelete) {
    ASSERT_EQ(emergency_db_init(), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/emergency.db").c_str(), &db), SQLITE_OK);
    // Rows are written directly to get group texts a normal store would not produce. "3, 5,,7"
    // gives 3, 5 and 7, with the space and the empty item skipped. "0,70000,4" gives only 4,
    // because 0 is no group id and 70000 does not fit in 16 bits.
    ASSERT_EQ(sqlite3_exec(db,
                           "insert into tb_emergency_test_plan values(4,'sn','a','','functionTest','Once','3, 5,,7');"
                           "insert into tb_emergency_test_plan values(5,'sn','b','','functionTest','Once','0,70000,4');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(emergency_test_plan_db_load(&emg), 0);
    {
        std::lock_guard<std::mutex> l(emg.lock);
        auto* a = dali_emergency_test_plan_find_locked(&emg, 4);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->group_count, 3);
        EXPECT_EQ(a->group_head->next->next->group_id, 7);
        auto* b = dali_emergency_test_plan_find_locked(&emg, 5);
        ASSERT_EQ(b->group_count, 1);
        EXPECT_EQ(b->group_head->group_id, 4);
    }
    // The last argument selects whether the database is touched too. With 1 the finished statement
    // counts as success even for an unknown plan; with 0 only memory is looked at, so the unknown
    // id is an error.
    EXPECT_EQ(dali_emergency_test_plan_delete(&emg, 9, 1), 0);  // not in memory, statement done
    EXPECT_EQ(dali_emergency_test_plan_delete(&emg, 9, 0), -2);
    EXPECT_EQ(dali_emergency_test_plan_delete(&emg, 4, 0), 0);
}

TEST_F(EmergencyModel, TableWithoutGroupColumnIsRecreated) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/emergency.db").c_str(), &db), SQLITE_OK);
    // An older table layout that lacks the group column and already holds a row.
    ASSERT_EQ(sqlite3_exec(db, "create table tb_emergency_test_plan(id int primary key,gwSn text);"
                               "insert into tb_emergency_test_plan values(1,'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(emergency_db_init(), 0);
    ASSERT_EQ(emergency_test_plan_db_load(&emg), 0);
    std::lock_guard<std::mutex> l(emg.lock);
    // The table is replaced rather than extended, so the old row is gone.
    EXPECT_EQ(emg.test_plan_head, nullptr);
}

TEST(EmergencyPlanWords, IntervalsAndNextTimes) {
    // Start times are read as local time, so the zone is fixed to keep the results the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    uint8_t v = 0, op = 0;
    EXPECT_EQ(emergency_plan_interval_value("functionTest", "Monthly", &v, &op), 0);
    EXPECT_EQ(v, 30);
    EXPECT_EQ(op, 236);
    EXPECT_EQ(emergency_plan_interval_value("durationTest", "Annually", &v, &op), 0);
    // Units differ by method: the function test's month is 30 days, while the duration test's year
    // is 52 weeks.
    EXPECT_EQ(v, 52);
    EXPECT_EQ(op, 237);
    EXPECT_EQ(emergency_plan_interval_value("functionTest", "Yearly", &v, &op), -2);
    // Weekly is a valid word, but not for a duration test, and gets a different code from an
    // unknown word.
    EXPECT_EQ(emergency_plan_interval_value("durationTest", "Weekly", &v, &op), -3);
    EXPECT_EQ(emergency_plan_interval_value("other", "Once", &v, &op), -4);
    long start = 0;
    ASSERT_TRUE(emergency_parse_local_time("2026-01-01 10:00", &start));
    char out[32];
    // A quarter is 13 weeks or 91 days. After 100 days the first repeat has passed, so the next is
    // 2 * 91 = 182 days from the start.
    emergency_plan_next_time("2026-01-01 10:00", "durationTest", "Quarterly", out, start + 100L * 86400);
    EXPECT_STREQ(out, "2026-07-02 10:00");  // 182 days after the start
    emergency_plan_next_time("2026-01-01 10:00", "functionTest", "Once", out, start + 60);
    // The buffer still held the previous date, so an empty result means it was actively cleared.
    EXPECT_STREQ(out, "");
    emergency_plan_next_time("2026-01-01 10:00", "functionTest", "Once", out, start - 60);
    EXPECT_STREQ(out, "2026-01-01 10:00");
    emergency_plan_next_time("garbage", "functionTest", "Weekly", out, start);
    EXPECT_STREQ(out, "");
}

}  // namespace
