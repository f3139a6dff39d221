// One-click runs: the tick walking objects through steps (fade chunks, pauses, single and cycle
// runs, sensor holds), switching and the stop on external control, the list operations and
// replies, and the database (round trip, layout check, load rules) on real SQLite files. Outputs
// go to recording callbacks; time is the number of ticks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/db.h"
#include "quickRun/quickRun.h"
#include "testutil/db_full.h"
#include "testutil/temp_root.h"

namespace {

// ticks() clears this before each tick, so after a tick it holds what that tick sent.
std::vector<std::string> out;  // what the run sent, in order
// Returned by the hold_mask callback: the value bits that a step must not send at the moment.
uint32_t g_hold = 0;
std::set<std::tuple<uint16_t, uint16_t, uint16_t, uint16_t>> g_members;  // group, type, address, channel

// Type in four hex digits, then channel and address in decimal: kDev0 becomes 0101/0/5.
std::string dev(const quick_run_device_t& d) {
    char b[32];
    snprintf(b, sizeof b, "%04X/%u/%u", d.mDevType, d.channel, d.mDevAddr);
    return b;
}

// The struct is value-initialised, so callbacks not set here stay empty. The recorders write one
// line of text per call, which lets the tests compare content and order together.
quick_run_ops_t ops() {
    quick_run_ops_t o{};
    o.db_path = "/DALI/quickRun.db";
    o.executes = true;
    o.gw_sn = [] { return "GW1"; };
    o.send_fade = [](const quick_run_device_t& d, uint8_t code) { out.push_back("fade " + dev(d) + " " + std::to_string(code)); };
    o.drive_device = [](const quick_run_device_t& d, const uint8_t* b, uint32_t m) {
        char s[96];
        // Two-byte values are big-endian: level 500 arrives as 0x01, 0xF4 and is put together as 1
        // << 8 | 244. The colour text starts at byte 13 and is cut at 12 characters, so it needs
        // no terminator within them.
        snprintf(s, sizeof s, "dev %s mask %X level %u cct %u w %u a %u hsv %.12s", dev(d).c_str(), m, b[1] << 8 | b[2],
                 b[3] << 8 | b[4], b[5], b[6], reinterpret_cast<const char*>(b + 13));
        out.push_back(s);
        // Device control calls back with the run's own origin; it must not wait for the lock.
        quickRunPauseObjByControl(d, m, QUICK_RUN_ORIGIN_QUICK);
    };
    o.drive_group = [](uint16_t g, uint32_t m, uint8_t* b) {
        out.push_back("group " + std::to_string(g) + " mask " + std::to_string(m) + " level " + std::to_string(b[1] << 8 | b[2]));
    };
    o.hold_mask = [](const quick_run_device_t&) { return g_hold; };
    // Membership is looked up in g_members, so a test decides which devices a group holds without
    // a real group store.
    o.in_group = [](uint16_t g, uint16_t t, uint16_t a, uint16_t c) { return g_members.count({g, t, a, c}) > 0; };
    return o;
}

// Fade and pause are in seconds, and one tick stands for one second: a step of {3, 2} takes five
// ticks.
struct step_t {
    uint16_t fade, pause;
    std::vector<run_obj_property_t> props;
};

// Each helper fills the field its dpid uses: 22 and 21 take the first number, 23 the second, 24
// the text. The next pointer stays null until run_spec links the list.
run_obj_property_t level(uint16_t v) { return run_obj_property_t{v, 0, "", 22, nullptr}; }
run_obj_property_t kelvin(uint16_t v) { return run_obj_property_t{0, v, "", 23, nullptr}; }
run_obj_property_t white(uint16_t v) { return run_obj_property_t{v, 0, "", 21, nullptr}; }
run_obj_property_t colour(const char* hsv) {
    run_obj_property_t p{0, 0, "", 24, nullptr};
    snprintf(p.hsv, sizeof p.hsv, "%s", hsv);
    return p;
}

// The fields are type, channel and address. For the group type the address is the group number, so
// kGroup shows up as "group 3" in the output.
constexpr quick_run_device_t kDev0{0x0101, 0, 5}, kDev1{0x0102, 1, 7}, kGroup{0x0401, 0, 3};

// Builds a run in the caller's own lists (freed by the destructor), as the command side does.
struct run_spec {
    // Its pointers lead into the vectors below, so a run_spec must not be copied: the copy's r
    // would still point at the original's elements.
    quick_run_t r{};
    std::vector<quick_run_obj_t> objs;
    std::vector<cycleData_t> steps;
    std::vector<std::vector<run_obj_property_t>> props;
    run_spec(uint16_t id, const char* mode, uint8_t status, std::vector<quick_run_device_t> devices, std::vector<step_t> s,
             const char* name = "run") {
        r.id = id;
        snprintf(r.name, sizeof r.name, "%s", name);
        snprintf(r.mode, sizeof r.mode, "%s", mode);
        r.status = status;
        // Sized in full before the first address is taken. Growing the vector while linking could
        // move the elements and leave the next pointers dangling.
        objs.resize(devices.size());
        for (size_t i = 0; i < devices.size(); ++i) {
            objs[i] = quick_run_obj_t{devices[i], i + 1 < devices.size() ? &objs[i + 1] : nullptr};
        }
        // With no devices the list is null and the number 0, which is how a test builds a run that
        // cannot be switched on.
        r.quick_run_obj = objs.empty() ? nullptr : &objs[0];
        r.number = static_cast<uint16_t>(objs.size());
        steps.resize(s.size());
        props.resize(s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            props[i] = s[i].props;
            // The links are set on the copies in props, which live as long as the run_spec, and
            // not on the constructor's argument, which is gone when it returns.
            for (size_t j = 0; j < props[i].size(); ++j) props[i][j].next = j + 1 < props[i].size() ? &props[i][j + 1] : nullptr;
            steps[i] = cycleData_t{static_cast<uint16_t>(i), s[i].fade, s[i].pause, props[i].empty() ? nullptr : &props[i][0],
                                   i + 1 < s.size() ? &steps[i + 1] : nullptr};
        }
        r.cycleData = steps.empty() ? nullptr : &steps[0];
    }
};

// The condition is appended as it stands, so it brings its own "where", and an empty one counts
// the whole table. A failed query gives -1, which differs from an empty table's 0; finalize
// accepts a null statement.
int rows(sqlite3* db, const std::string& where) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, ("select count(*) from quickRunTable " + where).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

class QuickRun : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override {
        // A connection left open by an earlier test would still belong to that test's root, so it
        // is closed before this one opens its own.
        db_close_all();
        root.mkdir("/DALI");
        // These three are globals and outlive the fixture; without the reset one test's output,
        // hold or members would reach the next.
        out.clear();
        g_hold = 0;
        g_members.clear();
        quickRun_gloable_init(ops());
    }
    // Members are destroyed after TearDown, so the database is closed here while the root still
    // exists.
    void TearDown() override {
        quickRunInit();
        db_close_all();
    }
    // Restart: the database is closed and everything is loaded again.
    void reload() {
        db_close_all();
        quickRun_gloable_init(ops());
    }
    // Runs n ticks; what was sent at each of them (1-based) is in sent_at.
    void ticks(int n) {
        // now is raised after the tick, so the first one has key 1, and it runs on across calls.
        // Silent ticks leave no entry, which is why the size of sent_at counts the ticks that sent
        // something.
        for (int i = 0; i < n; ++i) {
            out.clear();
            quickRunRoute();
            ++now;
            if (!out.empty()) sent_at[now] = out;
        }
    }
    // Reads through its own connection, so the answer comes from the file and not from the run
    // list in memory. The status is repeated in each row of a run: min and max must agree,
    // otherwise the result is -2. An unknown id gives -1.
    int status_stored(uint16_t id) {
        sqlite3* db = nullptr;
        sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        int s = -1;
        sqlite3_prepare_v2(db, "select min(status), max(status) from quickRunTable where id=?;", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id);
        // An aggregate without a group returns a row even when nothing matches, so a missing run
        // shows as NULL and not as a missing row.
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            s = sqlite3_column_int(st, 0) == sqlite3_column_int(st, 1) ? sqlite3_column_int(st, 0) : -2;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return s;
    }
    // A run that is not in the list also gives false, so a test that needs to tell off from gone
    // asks ids() as well.
    bool on(uint16_t id) {
        for (quick_run_t* r = public_quick_run.head; r; r = r->next)
            if (r->id == id) return r->status == 1;
        return false;
    }
    std::vector<uint16_t> ids() {
        std::vector<uint16_t> v;
        for (quick_run_t* r = public_quick_run.head; r; r = r->next) v.push_back(r->id);
        return v;
    }
    // The reply is a heap string that the caller frees. It is copied first, and an unknown run
    // gives an empty string.
    std::string read(uint16_t id) {
        char* t = readQuickRunById(id, nullptr);
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }
    int now = 0;
    std::map<int, std::vector<std::string>> sent_at;
};

// DALI's fade times grow by a factor of about 1.4 per code, and several codes can round up to the
// same second. The lower code is then expected: codes 3 (1.4 s) and 4 (2.0 s) both round to 2, and
// 2 seconds gives 3.
TEST(QuickRunFade, ChunkToDaliCode) {
    // Seconds 0..90 against the standard fade times rounded up to whole seconds.
    const struct {
        int from, to, code;
    } table[] = {{0, 0, 0},   {1, 1, 1},   {2, 2, 3},   {3, 3, 5},   {4, 4, 6},   {5, 6, 7},   {7, 8, 8},
                 {9, 12, 9},  {13, 16, 10}, {17, 23, 11}, {24, 32, 12}, {33, 46, 13}, {47, 64, 14}, {65, 90, 15}};
    // The ranges join without a gap, so each second from 0 to 90 is checked once.
    for (const auto& t : table)
        for (int s = t.from; s <= t.to; ++s) EXPECT_EQ(quick_run_fade_second_to_dali(static_cast<uint16_t>(s)), t.code) << s;
}

TEST_F(QuickRun, SingleRunWalksStepsThenSwitchesOffAndStoresIt) {
    run_spec s(1, "single", 1, {kDev0, kDev1}, {{3, 2, {level(500)}}, {3, 2, {level(1000)}}});
    // The run is inserted with status 1, so it starts without a separate switch call.
    ASSERT_EQ(insertQuickRun(s.r, 1), 0);
    EXPECT_EQ(status_stored(1), 1);
    ticks(20);
    // Within a tick the objects follow in list order, and the fade time goes to a device before
    // its value, as the value is what starts the fade.
    const std::vector<std::string> first = {"fade 0101/0/5 5", "dev 0101/0/5 mask 2 level 500 cct 0 w 0 a 0 hsv ",
                                            "fade 0102/1/7 5", "dev 0102/1/7 mask 2 level 500 cct 0 w 0 a 0 hsv "};
    const std::vector<std::string> second = {"fade 0101/0/5 5", "dev 0101/0/5 mask 2 level 1000 cct 0 w 0 a 0 hsv ",
                                             "fade 0102/1/7 5", "dev 0102/1/7 mask 2 level 1000 cct 0 w 0 a 0 hsv "};
    ASSERT_EQ(sent_at.size(), 2u);
    EXPECT_EQ(sent_at[1], first);
    EXPECT_EQ(sent_at[6], second);  // fade 3 + pause 2 ticks later
    EXPECT_FALSE(on(1));
    // The end of a single run is stored too, so a restart would not start it again.
    EXPECT_EQ(status_stored(1), 0);
}

// A fade code reaches 90 seconds at most, so 200 is sent as 90 + 90 + 20 at ticks 1, 91 and 181;
// the last chunk of 20 gets code 11. The next step comes after 200 + 2 ticks, at 203.
TEST_F(QuickRun, LongFadeGoesOutInChunksAndThePauseFollowsTheLast) {
    run_spec s(2, "single", 1, {kDev0}, {{200, 2, {level(800)}}, {1, 1, {level(0)}}});
    ASSERT_EQ(insertQuickRun(s.r, 0), 0);
    ticks(210);
    std::vector<std::pair<int, std::string>> fades;
    for (auto& [t, v] : sent_at)
        for (auto& l : v)
            if (l.rfind("fade", 0) == 0) fades.push_back({t, l});
    const std::vector<std::pair<int, std::string>> want = {
        {1, "fade 0101/0/5 15"}, {91, "fade 0101/0/5 15"}, {181, "fade 0101/0/5 11"}, {203, "fade 0101/0/5 1"}};
    EXPECT_EQ(fades, want);
    EXPECT_EQ(sent_at[91][1], "dev 0101/0/5 mask 2 level 800 cct 0 w 0 a 0 hsv ");  // the same values again
}

TEST_F(QuickRun, CycleRunWrapsAndStaysOn) {
    run_spec s(3, "cycle", 1, {kGroup}, {{1, 1, {level(100)}}, {1, 1, {level(900)}}});
    ASSERT_EQ(insertQuickRun(s.r, 1), 0);
    ticks(9);
    // Each step takes 1 + 1 ticks, so something goes out at every odd tick. Tick 5 is the first
    // step of the second round and tick 7 its second step.
    const std::vector<int> when = {1, 3, 5, 7, 9};
    std::vector<int> got;
    for (auto& [t, v] : sent_at) got.push_back(t);
    EXPECT_EQ(got, when);
    EXPECT_EQ(sent_at[5].back(), "group 3 mask 2 level 100");
    EXPECT_EQ(sent_at[7].back(), "group 3 mask 2 level 900");
    EXPECT_TRUE(on(3));
    EXPECT_EQ(status_stored(3), 1);
}

TEST_F(QuickRun, ColourPartThenFadePartEachWithItsFadeTime) {
    // The values are listed in mixed order, yet they go out as two commands: white and colour
    // first (0x20 | 0x2000 = 0x2020), then level and colour temperature (0x02 | 0x08 = 0x0A).
    // Fields outside a command's mask are left at zero.
    run_spec s(4, "single", 1, {kDev0}, {{2, 1, {level(300), white(40), kelvin(3000), colour("00640064012C")}}});
    ASSERT_EQ(insertQuickRun(s.r, 0), 0);
    ticks(1);
    // The fade time stands before both commands: the second command needs its own, even though the
    // code is the same.
    const std::vector<std::string> want = {"fade 0101/0/5 3", "dev 0101/0/5 mask 2020 level 0 cct 0 w 40 a 0 hsv 00640064012C",
                                           "fade 0101/0/5 3", "dev 0101/0/5 mask A level 300 cct 3000 w 0 a 0 hsv "};
    EXPECT_EQ(sent_at[1], want);
}

TEST_F(QuickRun, HeldStepSendsNothingButKeepsItsTime) {
    // With all bits held nothing is left to send, and the fade command is left out as well.
    g_hold = 0xFFFFFFFF;  // what a busy sensor lock gives
    run_spec s(5, "single", 1, {kDev0}, {{2, 1, {level(300)}}, {1, 1, {level(50)}}});
    ASSERT_EQ(insertQuickRun(s.r, 0), 0);
    ticks(3);
    EXPECT_TRUE(sent_at.empty());
    // The first step fills ticks 1 to 3 although it stayed silent, so the second is due at tick 4.
    // The held bit 0x08 does not touch the level's 0x02.
    g_hold = 0x08;  // only the colour temperature: the level of the next step goes out on time
    ticks(1);
    ASSERT_EQ(sent_at.count(4), 1u);
    EXPECT_EQ(sent_at[4].back(), "dev 0101/0/5 mask 2 level 50 cct 0 w 0 a 0 hsv ");
}

TEST_F(QuickRun, ExternalControlStopsTheRunsThatDriveItsObject) {
    // kDev0 belongs to group 3, which the second run drives, so control of that device concerns
    // both runs. kDev1 is only in group 9, which neither run uses.
    g_members = {{3, 0x0101, 5, 0}, {9, 0x0102, 7, 1}};
    // A run stops when three things meet: the origin is 0 or 1, the mask has a bit that counts
    // (0x02 and 0x80 do, 0x100 and 0x2000 do not), and the target overlaps the run's object. Most
    // rows change one of these against the first row. Type 0xFFFF stops both runs even though its
    // channel differs from theirs.
    const struct {
        const char* what;
        quick_run_device_t ctl;
        uint32_t mask;
        uint8_t origin;
        bool stops_dev_run, stops_group_run;
    } table[] = {
        {"level to the device, client", kDev0, 0x02, 0, true, true},
        {"level to the device, panel long press", kDev0, 0x02, 1, true, true},
        {"on/off to the other device", kDev1, 0x01, 0, false, false},
        {"level from the sensor engine", kDev0, 0x02, 2, false, false},
        {"level from automation", kDev0, 0x02, 3, false, false},
        {"level from a run", kDev0, 0x02, 6, false, false},
        {"end of a sensor hold", kDev0, 0x02, 11, false, false},
        {"colour only", kDev0, 0x2000, 0, false, false},
        {"down only", kDev0, 0x100, 0, false, false},
        {"up", kDev0, 0x80, 0, true, true},
        {"the same address on another channel", {0x0101, 1, 5}, 0x02, 0, false, false},
        {"level to the group", kGroup, 0x02, 0, true, true},
        {"level to another group", {0x0401, 0, 9}, 0x02, 0, false, false},
        {"whole channel, another channel", {0xFFFF, 2, 0}, 0x02, 0, true, true},
    };
    for (const auto& t : table) {
        quickRunInit();
        run_spec a(10, "cycle", 1, {kDev0}, {{5, 5, {level(1)}}});
        run_spec b(11, "cycle", 1, {kGroup}, {{5, 5, {level(1)}}});
        ASSERT_EQ(insertQuickRun(a.r, 1), 0);
        ASSERT_EQ(insertQuickRun(b.r, 1), 0);
        // One tick puts both runs inside a ten-tick step, so the control meets them while they are
        // under way.
        quickRunRoute();
        quickRunPauseObjByControl(t.ctl, t.mask, t.origin);
        EXPECT_EQ(!on(10), t.stops_dev_run) << t.what;
        EXPECT_EQ(!on(11), t.stops_group_run) << t.what;
        // The stop has to reach the file as well as memory, or the run would be on again after a
        // restart.
        EXPECT_EQ(status_stored(10), t.stops_dev_run ? 0 : 1) << t.what;
    }
}

TEST_F(QuickRun, SwitchingRestartsAtTheFirstStepAndRefusesWhatCannotRun) {
    // Has a step but no objects. It is refused while marked as on and accepted once its status is
    // 0, so such a run can exist but never be on.
    run_spec empty(20, "single", 1, {}, {{1, 1, {level(1)}}});
    EXPECT_EQ(insertQuickRun(empty.r, 1), -1);  // a run without objects cannot be on: not stored
    EXPECT_TRUE(ids().empty());
    empty.r.status = 0;
    ASSERT_EQ(insertQuickRun(empty.r, 1), 0);
    // The refusal must leave both the status in memory and the stored one at off.
    EXPECT_EQ(enableQuickRun(20), -1);
    EXPECT_FALSE(on(20));
    EXPECT_EQ(status_stored(20), 0);

    // An unknown id is refused by each of the three ways to switch, including switching off.
    EXPECT_EQ(enableQuickRun(99), -1);
    EXPECT_EQ(setQuickRunStatus(99, 0), -1);
    EXPECT_EQ(toggleQuickRunStatus(99), -1);

    run_spec s(21, "single", 0, {kDev0}, {{2, 1, {level(100)}}, {2, 1, {level(200)}}});
    ASSERT_EQ(insertQuickRun(s.r, 1), 0);
    ticks(2);
    EXPECT_TRUE(sent_at.empty());  // off: not ticked
    ASSERT_EQ(toggleQuickRunStatus(21), 0);
    EXPECT_EQ(status_stored(21), 1);
    // The first step takes 2 + 1 ticks. The clock already stood at 2, so the two steps are
    // recorded at ticks 3 and 6.
    ticks(4);  // the second step goes out at the fourth tick after switching on
    // rbegin is the latest tick that sent something, and back() its last line, the value after the
    // fade.
    ASSERT_EQ(sent_at.rbegin()->second.back(), "dev 0101/0/5 mask 2 level 200 cct 0 w 0 a 0 hsv ");
    sent_at.clear();
    // The run is one tick into its second step here, so without a restart the next tick would send
    // nothing.
    ASSERT_EQ(enableQuickRun(21), 0);  // already on: starts again at step 1
    ticks(1);
    EXPECT_EQ(sent_at.begin()->second.back(), "dev 0101/0/5 mask 2 level 100 cct 0 w 0 a 0 hsv ");
    ASSERT_EQ(setQuickRunStatus(21, 0), 0);
    EXPECT_FALSE(on(21));
    EXPECT_EQ(status_stored(21), 0);
    sent_at.clear();
    ticks(5);
    EXPECT_TRUE(sent_at.empty());
}

TEST_F(QuickRun, ListOperationsAndReplies) {
    run_spec a(30, "single", 0, {kDev0, kDev1}, {{1, 1, {level(1)}}}, "first");
    // An empty mode is accepted; run 33 below shows that it reads back as "single".
    run_spec b(31, "", 0, {kDev0}, {{1, 1, {kelvin(4000), colour("0001000200FF")}}}, "second");
    run_spec c(32, "cycle", 0, {kDev0}, {{1, 1, {level(1)}}}, "third");
    for (auto* r : {&a, &b, &c}) ASSERT_EQ(insertQuickRun(r->r, 1), 0);
    // Same id as b but with another mode, object and step: the insert replaces the whole run and
    // keeps its place in the list.
    run_spec b2(31, "cycle", 0, {kDev1}, {{4, 5, {white(7)}}}, "second again");
    ASSERT_EQ(insertQuickRun(b2.r, 1), 0);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{30, 31, 32}));  // replaced in place

    // The quote in the name has to survive the way into the database statement.
    EXPECT_EQ(setQuickRunName(32, "it's new"), 0);
    // A null name is reported as success and changes nothing: the list below still shows "it's
    // new".
    EXPECT_EQ(setQuickRunName(32, nullptr), 0);
    EXPECT_EQ(setQuickRunName(99, "x"), -1);

    char* list = getQuickRun("m1");
    ASSERT_NE(list, nullptr);
    // The comparison is exact, tabs and line breaks included, so a change in member order or print
    // format fails here.
    EXPECT_STREQ(list,
                 "{\n\t\"cmd\":\t\"getOneClickExeRes\",\n\t\"msgId\":\t\"m1\",\n\t\"gwSn\":\t\"GW1\",\n\t\"data\":\t[{\n"
                 "\t\t\t\"oneClickExeId\":\t30,\n\t\t\t\"name\":\t\"first\",\n\t\t\t\"status\":\tfalse\n\t\t}, {\n"
                 "\t\t\t\"oneClickExeId\":\t31,\n\t\t\t\"name\":\t\"second again\",\n\t\t\t\"status\":\tfalse\n\t\t}, {\n"
                 "\t\t\t\"oneClickExeId\":\t32,\n\t\t\t\"name\":\t\"it's new\",\n\t\t\t\"status\":\tfalse\n\t\t}]\n}");
    cJSON_free(list);

    run_spec d(33, "", 0, {kDev1}, {{4, 5, {kelvin(4000), colour("0001000200FF"), white(9)}}}, "d");
    ASSERT_EQ(insertQuickRun(d.r, 1), 0);
    // read() passes no msgId, so the member is missing from the reply. The values keep the order
    // in which they were given (23, 24, 21), and the colour is text while the others are numbers.
    EXPECT_EQ(read(33),
              "{\n\t\"cmd\":\t\"readOneClickExeRes\",\n\t\"gwSn\":\t\"GW1\",\n\t\"oneClickExeId\":\t33,\n\t\"mode\":\t\"single\",\n"
              "\t\"name\":\t\"d\",\n\t\"status\":\tfalse,\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0102\",\n"
              "\t\t\t\"channel\":\t1,\n\t\t\t\"address\":\t7\n\t\t}],\n\t\"cycleData\":\t[{\n\t\t\t\"fadeTime\":\t4,\n"
              "\t\t\t\"pauseTime\":\t5,\n\t\t\t\"property\":\t[{\n\t\t\t\t\t\"dpid\":\t23,\n\t\t\t\t\t\"value\":\t4000\n"
              "\t\t\t\t}, {\n\t\t\t\t\t\"dpid\":\t24,\n\t\t\t\t\t\"value\":\t\"0001000200FF\"\n\t\t\t\t}, {\n"
              "\t\t\t\t\t\"dpid\":\t21,\n\t\t\t\t\t\"value\":\t9\n\t\t\t\t}]\n\t\t}]\n}");
    EXPECT_EQ(readQuickRunById(99, nullptr), nullptr);

    // Removing objects: one of two rewrites the run; the last one deletes it everywhere.
    EXPECT_EQ(deleteQuickRunPublic(30, quick_run_obj_t{{0x0101, 1, 5}, nullptr}), -1);  // no equal object
    EXPECT_EQ(deleteQuickRunPublic(30, quick_run_obj_t{kDev0, nullptr}), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db), SQLITE_OK);
    // Row type 1 holds one object and type 2 one value of a step. Removing an object leaves one of
    // each here.
    EXPECT_EQ(rows(db, "where id=30 and rowType=1"), 1);
    EXPECT_EQ(rows(db, "where id=30 and rowType=2"), 1);
    // This was the last object, so the run goes from the list and its step row goes from the table
    // too.
    EXPECT_EQ(deleteQuickRunPublic(30, quick_run_obj_t{kDev1, nullptr}), 0);
    EXPECT_EQ(rows(db, "where id=30"), 0);
    EXPECT_EQ(ids(), (std::vector<uint16_t>{31, 32, 33}));
    EXPECT_EQ(deleteQuickRunById(32), 0);
    // The second removal finds nothing and says so, so a delete is not silently repeatable.
    EXPECT_EQ(deleteQuickRunById(32), -1);
    EXPECT_EQ(rows(db, "where id=32"), 0);
    sqlite3_close(db);
}

// A full file: every change is refused whole (-1) and leaves the run list and the rows as they
// were; a removal of several objects is one stored change. With room again they are taken.
TEST_F(QuickRun, AChangeTheFileCannotTakeLeavesRunsAndRowsAsTheyWere) {
    // Has to exist before reload(), which closes the database and opens it again: the connection
    // opened there is the one it hands out.
    testutil::db_capture connection;
    reload();
    ASSERT_NE(connection.first(), nullptr);
    // A third object, so that removing two leaves a run that still has something to drive.
    constexpr quick_run_device_t kDev2{0x0101, 0, 9};
    run_spec a(40, "single", 0, {kDev0, kDev1, kDev2}, {{2, 3, {level(500)}}}, "three");
    ASSERT_EQ(insertQuickRun(a.r, 1), 0);
    auto read = [](uint16_t id) {
        char* t = readQuickRunById(id, nullptr);
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    };
    // The whole reply serves as the snapshot, so a change to the name, status, objects or steps
    // would show.
    const std::string before = read(40);
    const std::string file = root.path("/DALI/quickRun.db");
    // In SQLite a delete, or an update that gets no longer, can succeed without a new page, so a
    // full file alone would not make each case below fail.
    for (const char* event : {"insert", "update", "delete"}) ASSERT_TRUE(testutil::db_grow_on(file, "quickRunTable", event));
    ASSERT_TRUE(testutil::db_fill(connection.first()));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // second is declared first because first points at it: a chain of two objects on the stack.
    quick_run_obj_t second{kDev1, nullptr}, first{kDev0, &second};
    run_spec b(41, "cycle", 1, {kDev2}, {{1, 1, {level(100)}}}, "new");
    struct {
        const char* what;
        std::function<int()> change;
    } cases[] = {
        {"rename", [] { return setQuickRunName(40, "renamed"); }},
        {"switch on", [] { return setQuickRunStatus(40, 1); }},
        {"remove two objects", [&] { return deleteQuickRunObjs(40, &first); }},
        {"remove the run", [] { return deleteQuickRunById(40); }},
        {"add a run", [&] { return insertQuickRun(b.r, 1); }},
    };
    // A refused change leaves nothing behind, so the cases can run one after another against the
    // same starting state.
    for (const auto& c : cases) {
        EXPECT_EQ(c.change(), -1) << c.what;
        EXPECT_EQ(read(40), before) << c.what;
        EXPECT_FALSE(on(40)) << c.what;
        // Three object rows and one row for the single value of its step.
        EXPECT_EQ(rows(db, "where id=40"), 4) << c.what;
        EXPECT_EQ(ids(), (std::vector<uint16_t>{40})) << c.what;
    }
    // The refused insert must not leave part of the new run's rows in the file.
    EXPECT_EQ(rows(db, "where id=41"), 0);

    ASSERT_TRUE(testutil::db_fill(connection.first(), false));
    // On success the result is the number of objects removed, not 0.
    EXPECT_EQ(deleteQuickRunObjs(40, &first), 2);
    EXPECT_EQ(rows(db, "where id=40 and rowType=1"), 1);
    sqlite3_close(db);
    // Loading again makes the reply below come from the file, so it proves that the removal was
    // stored and not just made in memory.
    reload();
    const std::string after = read(40);
    EXPECT_EQ(after.find("\"address\":\t5"), std::string::npos) << after;
    EXPECT_NE(after.find("\"address\":\t9"), std::string::npos) << after;
}

TEST_F(QuickRun, StoredRunsComeBackAfterARestart) {
    // Between them the two steps use all four kinds of value, and the objects include a group, so
    // each stored column has to come back right for the replies to match.
    run_spec a(40, "cycle", 0, {kDev0, kGroup}, {{3, 4, {level(10), kelvin(2700)}}, {5, 6, {white(3), colour("0A0B0C0D0E0F")}}},
               "it's mine");
    run_spec b(41, "single", 1, {kDev1}, {{2, 2, {level(600)}}, {2, 2, {level(700)}}});
    ASSERT_EQ(insertQuickRun(a.r, 1), 0);
    ASSERT_EQ(insertQuickRun(b.r, 1), 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(rows(db, "where id=40"), 6);  // 2 objects + 2 steps of 2 values
        sqlite3_close(db);
    }
    const std::string before = read(40);
    // Run 40 is off, so these ticks move run 41 alone and the snapshot taken above stays valid.
    ticks(3);  // run 41 is part-way through its first step
    reload();
    EXPECT_EQ(read(40), before);
    // The status is stored but the position within the run is not: it comes back on and begins at
    // the first step.
    EXPECT_TRUE(on(41));
    // Clock and record start afresh, so the first tick after the restart is found under key 1.
    now = 0;
    sent_at.clear();
    ticks(1);
    EXPECT_EQ(sent_at[1].back(), "dev 0102/1/7 mask 2 level 600 cct 0 w 0 a 0 hsv ");  // from step 1 again
}

TEST_F(QuickRun, LoadRulesForRowsWrittenByHand) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db), SQLITE_OK);
    // SetUp has already created the table, so the rows go in by column position: id, row type,
    // name, mode, status, type, channel, address, step index, fade, pause, dpid, dimmer, cct, hsv.
    // The type 257 is 0x0101.
    const char* sql =
        "insert into quickRunTable values (50,1,'n',NULL,0,257,0,5,0,0,0,0,0,0,'');"
        "insert into quickRunTable values (50,1,'n',NULL,0,257,0,5,0,0,0,0,0,0,'');"  // the same object twice
        "insert into quickRunTable values (50,2,'n',NULL,0,0,0,0,0,7,8,22,100,0,NULL);"
        "insert into quickRunTable values (50,2,'n',NULL,0,0,0,0,0,9,9,23,0,3000,NULL);"  // same step, other fade
        "insert into quickRunTable values (51,1,'objects only','single',1,257,0,1,0,0,0,0,0,0,'');"
        "insert into quickRunTable values (52,2,'steps only','single',1,0,0,0,0,1,1,22,5,0,'');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    reload();
    // Run 51 has no steps and run 52 no objects, so neither is loaded.
    EXPECT_EQ(ids(), (std::vector<uint16_t>{50}));
    const quick_run_t* r = public_quick_run.head;
    ASSERT_NE(r, nullptr);
    // The two equal object rows count as one object.
    EXPECT_EQ(r->number, 1);
    // The mode was NULL in each row and falls back to "single".
    EXPECT_STREQ(r->mode, "single");
    ASSERT_NE(r->cycleData, nullptr);
    // Both value rows have step index 0, so they form one step and not two.
    EXPECT_EQ(r->cycleData->next, nullptr);
    // The first row of a step decides its times, 7 and 8. The 9 and 9 of the second row are
    // ignored, but its value is kept as the next property.
    EXPECT_EQ(r->cycleData->fadeTime, 7);
    EXPECT_EQ(r->cycleData->pauseTime, 8);
    ASSERT_NE(r->cycleData->run_obj_property, nullptr);
    EXPECT_EQ(r->cycleData->run_obj_property->dpid, 22);
    ASSERT_NE(r->cycleData->run_obj_property->next, nullptr);
    EXPECT_EQ(r->cycleData->run_obj_property->next->cctValue, 3000);
}

// A table is kept only if both its columns and its user_version match; each of the other two cases
// breaks one of these. Otherwise the old rows move to quickRunTableLegacy and an empty table takes
// their place.
TEST_F(QuickRun, TableOfAnotherLayoutIsSetAside) {
    const char* current =
        "create table quickRunTable (id int, rowType int, name text, mode text, status int, deviceType int, channel int,"
        " address int, cycleIndex int, fadeTime int, pauseTime int, dpid int, dimmer int, cct int, hsv text);";
    const char* with_gwsn =
        "create table quickRunTable (id int, rowType int, name text, mode text, status int, deviceType int, channel int,"
        " address int, cycleIndex int, fadeTime int, pauseTime int, dpid int, dimmer int, cct int, hsv text, gwSn text);";
    const struct {
        const char* what;
        const char* create;
        int version;
        bool kept;
    } table[] = {
        {"current layout, version 2", current, 2, true},
        {"current layout, version 1", current, 1, false},
        {"older layout with gwSn", with_gwsn, 2, false},
    };
    for (const auto& t : table) {
        // Closed before the file is removed, because an open connection would go on using the
        // deleted file and not the one written below.
        db_close_all();
        std::remove(root.path("/DALI/quickRun.db").c_str());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db), SQLITE_OK);
        // The columns are named, so the same inserts fit both layouts. One object row and one step
        // row make a run that the load rules accept.
        const std::string sql = std::string(t.create) +
                                "insert into quickRunTable (id,rowType,name,mode,status,deviceType,channel,address) "
                                "values (60,1,'r','single',0,257,0,5);"
                                "insert into quickRunTable (id,rowType,name,mode,status,cycleIndex,fadeTime,pauseTime,dpid,"
                                "dimmer) values (60,2,'r','single',0,0,1,1,22,10);"
                                "pragma user_version=" + std::to_string(t.version) + ";";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << t.what;
        sqlite3_close(db);
        quickRun_gloable_init(ops());
        EXPECT_EQ(ids().size(), t.kept ? 1u : 0u) << t.what;
        ASSERT_EQ(sqlite3_open(root.path("/DALI/quickRun.db").c_str(), &db), SQLITE_OK);
        // rows() gives -1 for a missing table, so the 0 also proves that a new, empty one was
        // created.
        EXPECT_EQ(rows(db, ""), t.kept ? 2 : 0) << t.what;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "pragma user_version;", -1, &st, nullptr);
        sqlite3_step(st);
        // Whatever the file held before, it carries version 2 afterwards, so the next start keeps
        // its table.
        EXPECT_EQ(sqlite3_column_int(st, 0), 2) << t.what;
        sqlite3_finalize(st);
        if (!t.kept) {
            sqlite3_prepare_v2(db, "select count(*) from quickRunTableLegacy;", -1, &st, nullptr);
            EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << t.what;
            // Setting aside loses nothing: both old rows can still be read under the other name.
            EXPECT_EQ(sqlite3_column_int(st, 0), 2) << t.what;
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
}

}  // namespace
