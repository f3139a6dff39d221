// Automation rules: the stored tree and its reload, deletion under the lock, the read reply, the
// per-minute scheduler (catch-up, clock set back, daylight-saving hours skipped and repeated),
// limited runs, conditions and outputs, driven through an injected clock and fake outputs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation.h"
#include "platform/db.h"
#include "testutil/db_full.h"
#include "testutil/temp_root.h"

namespace {

// The injected clock, in epoch seconds. The scheduler reads it through ops().now, so time stands
// still unless a test or run_until moves it.
time_t g_now = 0;
time_t g_switch = 0;      // time-zone change instant (0: none)
int g_off_before = 3600;  // offsets around it
int g_off_after = 3600;
// What the fake outputs were told to do, one text line per call, in call order. The globals
// outlive a test, so SetUp clears them.
std::vector<std::string> driven;
std::vector<std::string> reports;
// The level that the fake device_level reports whatever the device; conditions are judged against
// it.
uint16_t g_level = 0;

// Shifts the instant by the offset in force and breaks it down as UTC, so the result does not
// depend on the time zone of the host. The second g_switch itself already has the new offset.
bool fake_local(time_t t, struct tm* out) {
    const int off = (g_switch && t >= g_switch) ? g_off_after : g_off_before;
    time_t x = t + off;
    return gmtime_r(&x, out) != nullptr;
}

// The lambdas capture nothing and share state with the tests only through the globals above. "GW1"
// is this gateway's own serial number; add_output compares against the same text.
automation_ops_t ops() {
    automation_ops_t o{};
    o.db_path = "/DALI/automate.db";
    o.gw_sn = [] { return "GW1"; };
    o.now = [] { return g_now; };
    o.local_time = fake_local;
    o.device_level = [](uint16_t, uint16_t, uint8_t, uint16_t* l) {
        *l = g_level;
        return true;
    };
    // b[0] is the on/off byte and b[1], b[2] the level with the high byte first: 0x03, 0x20 gives
    // 3 * 256 + 32 = 800. The text built here is what tests compare, so a changed format breaks
    // them.
    o.drive_device = [](uint16_t t, uint16_t c, uint8_t a, const uint8_t* b, uint32_t m) {
        char s[96];
        snprintf(s, sizeof s, "dev %04X %u %u mask %X on %u level %u", t, c, a, m, b[0], b[1] << 8 | b[2]);
        driven.push_back(s);
    };
    o.drive_group = [](uint16_t, uint16_t g, uint32_t m, uint8_t* b) {
        char s[64];
        snprintf(s, sizeof s, "group %u mask %X level %u", g, m, b[1] << 8 | b[2]);
        driven.push_back(s);
    };
    o.drive_scene = [](uint16_t, uint16_t s) { driven.push_back("scene " + std::to_string(s)); };
    o.drive_quick_run = [](uint16_t r, bool on) { driven.push_back("quick " + std::to_string(r) + (on ? " on" : " off")); };
    o.report = [](const char* t) { reports.push_back(t); };
    return o;
}

// Local (UTC+1) date to epoch.
time_t at(int y, int mo, int d, int h, int mi) {
    // timegm takes the fields as UTC, and taking off 3600 makes them UTC+1: 06:00 here is 05:00
    // UTC. The hour is fixed and does not follow g_switch, so a summer-time instant needs a
    // further hour taken off by the caller.
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t) - 3600;
}

// Builds a trigger made of single times of day. Bit 0x01 in dpid marks points, where the range
// triggers below use 0x02. A time has the hour in its high byte and the minute in its low byte,
// both plain binary: 0x0703 is 07:03, but 0x0730 would be 07:48.
timeTask_t points(uint16_t type, std::vector<uint16_t> v, uint8_t extra_dpid = 0, uint8_t node = 1) {
    timeTask_t t{};
    t.devType = type;
    t.dpid = static_cast<uint8_t>(0x01 | extra_dpid);
    t.nodeNo = node;
    t.valueNumber = static_cast<uint8_t>(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        t.timeValue[i] = v[i];
        // One flag bit for each of the first 32 points; the guard keeps the shift within the
        // 32-bit word. Two points give 0x3.
        if (i < 32) t.runFinishedFlag_L |= 1u << i;
    }
    t.runFinishedFlagOld_L = t.runFinishedFlag_L;
    return t;
}

// An enabled rule without any parts. The id is narrowed to int8_t, so test ids have to stay at 127
// or below.
automation_t rule(int id, const char* name = "r") {
    automation_t a{};
    a.id = static_cast<int8_t>(id);
    snprintf(a.name, sizeof a.name, "%s", name);
    a.enable = 1;
    return a;
}

// Adds one output to the rule with this id. The properties come by value so that they can be
// linked inside this local vector; the pointers hold only until the function returns.
void add_output(int id, uint16_t type, uint8_t addr, const char* gw, std::vector<devicePro_t> props) {
    devicePublic_t d{};
    d.devType = type;
    d.channel = 0;
    d.address = addr;
    snprintf(d.gwSn, sizeof d.gwSn, "%s", gw);
    d.gwSnFlag = strcmp(gw, "GW1") != 0;
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty list. The last
    // element keeps the null next it was created with, which ends the chain.
    for (size_t i = 0; i + 1 < props.size(); ++i) props[i].next = &props[i + 1];
    d.deviceProperty = props.empty() ? nullptr : &props[0];
    EXPECT_EQ(insert_automation(rule(id), type, &d, OUTPUT_OBJ, 2), 0);
}

devicePro_t prop(uint8_t dpid, uint16_t v, uint16_t v2 = 0) {
    devicePro_t p{};
    p.dpid = dpid;
    p.value[0] = v;
    p.value[1] = v2;
    return p;
}

// The comparison code travels in the property's dpid and its operands in value[0] and value[1];
// the second matters for a between test such as 100 to 500.
void add_condition(int id, uint16_t type, uint8_t op, uint16_t v, uint16_t v2 = 0) {
    devicePublic_t d{};
    d.devType = type;
    d.address = 3;
    devicePro_t p = prop(op, v, v2);
    d.deviceProperty = &p;
    EXPECT_EQ(insert_automation(rule(id), type, &d, CONDITION, 2), 0);
}

// Gives each test its own root directory, a fixed start time and a freshly initialised module.
// Initialisation comes last in SetUp because it needs the directory and the clock in place, and
// connections left from an earlier test are closed first, since they would point into another
// root.
struct Auto : ::testing::Test {
    TempRoot root;
    void SetUp() override {
        db_close_all();
        root.mkdir("/DALI");
        g_now = at(2026, 3, 2, 6, 0);  // a Monday
        g_switch = 0;
        g_off_before = g_off_after = 3600;
        driven.clear();
        reports.clear();
        g_level = 0;
        automation_init(ops());
    }
    void TearDown() override {
        automation_reset();
        db_close_all();
    }
    // Counts through a connection of its own, so it sees what is committed in the file and not
    // what the module holds in memory. A query that cannot be prepared, for instance on a missing
    // table, gives -1 and so cannot pass for an empty table.
    int rows(const char* table) {
        sqlite3* db = nullptr;
        sqlite3_open(root.path("/DALI/automate.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, (std::string("select count(*) from ") + table).c_str(), -1, &st, nullptr);
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    // Stands in for a restart: the connections are closed and the rules are loaded from the file
    // again. The clock and the recorded outputs stay as they are.
    void reload() {
        db_close_all();
        automation_init(ops());
    }
    // Runs the scheduler each minute from now to until (inclusive), all four types.
    void run_until(time_t until) {
        for (; g_now <= until; g_now += 60)
            for (uint16_t t : {0x601, 0x602, 0x603, 0x604}) automation_run(t);
        // The loop ends one step beyond the last minute it ran, so this puts the clock back on
        // that minute. A following run_until therefore runs the same minute again, which must not
        // fire twice. The target must not lie before g_now, or the clock would just slip back a
        // minute.
        g_now -= 60;
    }
};

TEST_F(Auto, StoredTreeReloadsWhole) {
    timeTask_t p = points(0x0602, {0x0700, 0x0800});
    // Bit 0 is Monday and bit 6 Sunday, so 0x41 reads back as the weekRange [1, 7] expected below.
    p.week = p.memoryWeek = 0x41;
    ASSERT_EQ(insert_automation(rule(5, "five"), 0x0602, &p, INPUT_EVENT, 2), 0);
    // A second trigger on the same rule, made of ranges: valueNumber counts the single values, so
    // 4 means two start and end pairs and two rows in timeRangeTable.
    timeTask_t r{};
    r.devType = 0x0601;
    r.dpid = 0x02;
    r.nodeNo = 2;
    r.valueNumber = 4;
    uint16_t rv[] = {0x0A00, 0x0B00, 0x0E00, 0x0F00};
    memcpy(r.timeValue, rv, sizeof rv);
    ASSERT_EQ(insert_automation(rule(5), 0x0601, &r, INPUT_EVENT, 2), 0);
    add_condition(5, 0x0102, 3, 100, 500);
    // The colour is text copied over the numeric value array. The 12 characters come without a
    // terminator; the zeroed struct supplies what follows them.
    devicePro_t colour{};
    colour.dpid = 24;
    memcpy(colour.value, "00ff00ff0064", 12);
    add_output(5, 0x0102, 7, "GW1", {prop(20, 1), prop(22, 500), colour});
    add_output(5, 0x0501, 9, "GW1", {});
    // The same parts again write nothing.
    ASSERT_EQ(insert_automation(rule(5), 0x0602, &p, INPUT_EVENT, 2), 0);
    add_condition(5, 0x0102, 3, 100, 500);
    // Same type and address as the stored output but another property value. It still counts as a
    // repeat, so the output rows stay at two and the property rows at the three of the first
    // output.
    add_output(5, 0x0102, 7, "GW1", {prop(20, 0)});
    EXPECT_EQ(rows("idTable"), 1);
    EXPECT_EQ(rows("tb_time"), 2);
    EXPECT_EQ(rows("timePointTable"), 2);
    EXPECT_EQ(rows("timeRangeTable"), 2);
    EXPECT_EQ(rows("conditionTable"), 1);
    EXPECT_EQ(rows("outputTable"), 2);
    EXPECT_EQ(rows("propertyTable"), 3);
    // The complete reply serves as the reference: comparing it after the reload covers every
    // member it prints, while the tree checks further down look at the stored range values
    // directly.
    const std::string before = automation_read_text(5, "m1");
    EXPECT_NE(before.find("\"weekRange\":\t[1, 7]"), std::string::npos) << before;
    EXPECT_NE(before.find("\"value\":\t\"00ff00ff0064\""), std::string::npos) << before;
    EXPECT_NE(before.find("\"value\":\t[100, 500]"), std::string::npos) << before;
    reload();
    EXPECT_EQ(automation_read_text(5, "m1"), before);
    ASSERT_NE(automation_public.m_automation, nullptr);
    // The range trigger was inserted second and must come back second, so the order of the
    // triggers has to survive the reload.
    const timeTask_t* lr = automation_public.m_automation->m_inputEvent->next->device;
    EXPECT_EQ(lr->valueNumber, 4);
    EXPECT_EQ(std::vector<uint16_t>(lr->timeValue, lr->timeValue + 4), std::vector<uint16_t>(rv, rv + 4));
    // An unknown id reads as the four header members.
    const std::string none = automation_read_text(9, "m2");
    EXPECT_EQ(none.find("name"), std::string::npos);
    EXPECT_NE(none.find("\"autoMateId\":\t9"), std::string::npos);
}

TEST_F(Auto, DeleteUnderTheLockRemovesEveryTable) {
    timeTask_t p = points(0x0601, {0x0700});
    insert_automation(rule(5), 0x0601, &p, INPUT_EVENT, 2);
    add_condition(5, 0x0102, 1, 10);
    add_output(5, 0x0102, 7, "GW1", {prop(20, 1)});
    std::thread holder;
    {
        pthread_mutex_lock(&automation_public.mutex);
        // The delete runs on another thread while this one holds the mutex, and must return -1
        // instead of waiting. The join comes before the unlock, so a delete that blocked would
        // hang the test here.
        holder = std::thread([] { EXPECT_EQ(delete_automation_all_id(5), -1); });
        holder.join();
        pthread_mutex_unlock(&automation_public.mutex);
    }
    // Refused: nothing is gone.
    EXPECT_EQ(rows("idTable"), 1);
    EXPECT_EQ(rows("conditionTable"), 1);
    EXPECT_EQ(delete_automation_all_id(5), 0);
    for (const char* t : {"idTable", "tb_time", "timePointTable", "conditionTable", "outputTable", "propertyTable"})
        EXPECT_EQ(rows(t), 0) << t;
    EXPECT_EQ(delete_automation_all_id(5), -1);
    // Re-created under the same id, it loads without the old condition.
    insert_automation(rule(5), 0x0601, &p, INPUT_EVENT, 2);
    reload();
    EXPECT_EQ(automation_public.m_automation->m_condition, nullptr);
}

// A full file: a delete whose output rows cannot go (each needs a page the file does not have)
// leaves every row of the rule and the rule itself, and a rule whose rows cannot be stored is not
// kept; with room again the same requests are taken.
TEST_F(Auto, AChangeTheFileCannotTakeLeavesRowsAndRulesAsTheyWere) {
    // Set up before reload() so that it is in place when automation_init opens its connection;
    // that connection is the one filled below.
    testutil::db_capture connection;
    reload();
    ASSERT_NE(connection.first(), nullptr);
    timeTask_t p = points(0x0601, {0x0700, 0x0900});
    ASSERT_EQ(insert_automation(rule(5, "five"), 0x0601, &p, INPUT_EVENT, 2), 0);
    add_condition(5, 0x0102, 1, 10);
    add_output(5, 0x0102, 7, "GW1", {prop(20, 1), prop(22, 300)});
    const std::string before = automation_read_text(5, "m");
    const char* tables[] = {"idTable", "tb_time", "timePointTable", "conditionTable", "outputTable", "propertyTable"};
    std::vector<int> counts;
    for (const char* t : tables) counts.push_back(rows(t));
    ASSERT_TRUE(testutil::db_grow_on(root.path("/DALI/automate.db"), "outputTable", "delete"));
    ASSERT_TRUE(testutil::db_grow_on(root.path("/DALI/automate.db"), "outputTable", "insert"));
    // Filling comes last, after the rule, the reference values and the two table hooks are in
    // place, since they need room themselves. The shortage holds for this connection, which is why
    // the reload further down is enough to get room again.
    ASSERT_TRUE(testutil::db_fill(connection.first()));

    EXPECT_EQ(delete_automation_all_id(5), -1);
    // Only outputTable is made to fail, yet the counts of all six tables must hold: the delete is
    // taken as a whole or not at all.
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(rows(tables[i]), counts[i]) << tables[i];
    EXPECT_EQ(automation_read_text(5, "m"), before);
    devicePublic_t d{};
    d.devType = 0x0101;
    d.address = 2;
    devicePro_t on = prop(20, 1);
    d.deviceProperty = &on;
    // Rule 6 is new, so a failure on its output must also undo its row in idTable and leave no
    // rule in memory; the next two checks cover one each.
    EXPECT_EQ(insert_automation(rule(6, "six"), 0x0101, &d, OUTPUT_OBJ, 2), -1);
    EXPECT_EQ(automation_read_text(6, "m").find("\"name\""), std::string::npos);
    EXPECT_EQ(rows("idTable"), 1);
    reload();  // on a connection with room
    EXPECT_EQ(automation_read_text(5, "m"), before);

    EXPECT_EQ(delete_automation_all_id(5), 0);
    for (const char* t : tables) EXPECT_EQ(rows(t), 0) << t;
    EXPECT_EQ(insert_automation(rule(6, "six"), 0x0101, &d, OUTPUT_OBJ, 2), 0);
    EXPECT_NE(automation_read_text(6, "m").find("\"name\":\t\"six\""), std::string::npos);
}

TEST_F(Auto, DailyPointFiresOnceAndMissedMinutesReplay) {
    timeTask_t p = points(0x0601, {0x0700});
    insert_automation(rule(1), 0x0601, &p, INPUT_EVENT, 2);
    add_output(1, 0x0401, 4, "GW1", {prop(20, 1), prop(22, 800)});
    // An output that belongs to another gateway. It must not be driven here, which is why the
    // counts below rise by one per firing and not by two.
    add_output(1, 0x0102, 2, "OTHER", {prop(20, 1)});
    run_until(at(2026, 3, 2, 6, 58));
    EXPECT_TRUE(driven.empty());
    // The timing switch off from 06:58 to 07:03: the 07:00 minute is replayed at 07:03.
    g_now = at(2026, 3, 2, 7, 3);
    automation_run(0x601);
    ASSERT_EQ(driven.size(), 1u);
    // Property 20 sets bit 0 of the mask and property 22 bit 1, hence 3; the value of property 22
    // is the level.
    EXPECT_EQ(driven[0], "group 4 mask 3 level 800");
    run_until(at(2026, 3, 3, 7, 0));
    EXPECT_EQ(driven.size(), 2u);
    // The clock set back an hour: the new minute once, then on as usual (07:00 again today).
    g_now = at(2026, 3, 3, 6, 30);
    run_until(at(2026, 3, 3, 7, 0));
    EXPECT_EQ(driven.size(), 3u);
    // Switched off, it does not fire.
    EXPECT_EQ(set_automation(1, 0), 0);
    run_until(at(2026, 3, 4, 7, 1));
    EXPECT_EQ(driven.size(), 3u);
}

// Without replay (the single-bus program): a minute the clock jumped over fires nothing, the
// minute it lands on does; a local output named without a gateway is driven.
TEST_F(Auto, WithoutReplayMissedMinutesAreSkipped) {
    automation_ops_t o = ops();
    o.skip_missed_minutes = true;
    // SetUp has already started the module with replay on, so it is reset and started again with
    // the changed operations.
    automation_reset();
    db_close_all();
    automation_init(o);
    timeTask_t p = points(0x0601, {0x0700, 0x0703});
    insert_automation(rule(1), 0x0601, &p, INPUT_EVENT, 2);
    // Filled by hand because add_output always writes a gateway name.
    devicePublic_t d{};
    d.devType = 0x0401;
    d.address = 4;
    devicePro_t on = prop(20, 1);
    d.deviceProperty = &on;
    EXPECT_EQ(insert_automation(rule(1), 0x0401, &d, OUTPUT_OBJ, 2), 0);
    run_until(at(2026, 3, 2, 6, 58));
    // The jump from 06:58 to 07:02 passes the 07:00 point and lands on a minute without one, so
    // nothing may fire.
    g_now = at(2026, 3, 2, 7, 2);
    automation_run(0x601);
    EXPECT_TRUE(driven.empty());
    g_now = at(2026, 3, 2, 7, 3);
    automation_run(0x601);
    // A second call within the same minute must not drive the output again.
    automation_run(0x601);
    EXPECT_EQ(driven, (std::vector<std::string>{"group 4 mask 1 level 0"}));
}

TEST_F(Auto, DaylightSavingChangesFireOnce) {
    // Hour 2, minute 0x30 = 48: a time inside the hour that spring skips and autumn repeats.
    timeTask_t p = points(0x0601, {0x0230});
    insert_automation(rule(1), 0x0601, &p, INPUT_EVENT, 2);
    add_output(1, 0x0501, 3, "GW1", {});
    // Spring: 02:00 local becomes 03:00; 02:30 never shows on the clock.
    g_now = at(2026, 3, 29, 1, 50);
    // 02:00 at UTC+1 is 01:00 UTC. From that second the offset is two hours and the clock reads
    // 03:00, so the point can fire only as a missed minute.
    g_switch = at(2026, 3, 29, 2, 0);
    g_off_after = 7200;
    run_until(g_switch + 3600);
    EXPECT_EQ(driven.size(), 1u);
    // Autumn: 03:00 local goes back to 02:00; 02:30 shows twice.
    driven.clear();
    // Starts the scheduler afresh, so that the jump from March to October is not itself caught up,
    // which would add a firing.
    automation_reset();
    automation_init(ops());
    g_off_before = 7200;
    g_off_after = 3600;
    // at() takes off one hour, but summer time is two hours ahead, so another hour goes: 03:00
    // summer time is 01:00 UTC. The run starts an hour earlier, at 02:00, and so passes the
    // repeated hour twice.
    g_switch = at(2026, 10, 25, 3, 0) - 3600;  // 03:00 summer time
    g_now = g_switch - 3600;
    run_until(g_switch + 2 * 3600);
    EXPECT_EQ(driven.size(), 1u);
}

TEST_F(Auto, CatchUpIsBounded) {
    timeTask_t p = points(0x0601, {0x0700});
    insert_automation(rule(1), 0x0601, &p, INPUT_EVENT, 2);
    add_output(1, 0x0501, 3, "GW1", {});
    // Gives the scheduler a minute to count from before the clock jumps. The 30 days then hold
    // thirty passes of 07:00, of which one may fire.
    automation_run(0x601);
    g_now += 30L * 24 * 3600;  // a month forward in one step
    automation_run(0x601);
    EXPECT_EQ(driven.size(), 1u);  // only the last day is replayed
}

TEST_F(Auto, RangeFiresEveryMinuteInside) {
    // The values are start and end pairs, and both ends fire. 0x12 is hour 18 and 0x14 hour 20.
    timeTask_t r{};
    r.devType = 0x0601;
    r.dpid = 0x02;
    r.valueNumber = 4;
    r.timeValue[0] = 0x1200;
    r.timeValue[1] = 0x1230;
    r.timeValue[2] = 0x1400;
    r.timeValue[3] = 0x1401;
    insert_automation(rule(1), 0x0601, &r, INPUT_EVENT, 2);
    add_output(1, 0x0501, 3, "GW1", {});
    run_until(at(2026, 3, 2, 23, 0));
    EXPECT_EQ(driven.size(), 49u + 2u);  // 18:00-18:48 (0x30 is minute 48) and 20:00-20:01
}

TEST_F(Auto, WeeklyLimitExhaustsAndSurvivesRestart) {
    // The extra bit 0x10 limits the runs: each chosen day is used once. week keeps the choice and
    // memoryWeek the days still to come, so both start equal.
    timeTask_t p = points(0x0602, {0x0800}, 0x10);
    p.week = p.memoryWeek = 0x05;  // Monday and Wednesday
    insert_automation(rule(2), 0x0602, &p, INPUT_EVENT, 2);
    add_output(2, 0x0501, 1, "GW1", {});
    run_until(at(2026, 3, 2, 9, 0));  // Monday
    EXPECT_EQ(driven.size(), 1u);
    reload();  // the used-up Monday is remembered
    // Monday, bit 0, has gone from 0x05 and Wednesday, bit 2, is left.
    EXPECT_EQ(automation_public.m_automation->m_inputEvent->device->memoryWeek, 0x04);
    g_now = at(2026, 3, 4, 7, 0);
    run_until(at(2026, 3, 4, 9, 0));  // Wednesday
    EXPECT_EQ(driven.size(), 2u);
    g_now = at(2026, 3, 9, 7, 0);
    run_until(at(2026, 3, 9, 9, 0));  // next Monday: exhausted
    EXPECT_EQ(driven.size(), 2u);
    // Using up the last day switched the rule off and sent a single report; the Monday after adds
    // none.
    EXPECT_EQ(automation_public.m_automation->enable, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("\"cmd\":\t\"reportAutomateStatus\""), std::string::npos);
    EXPECT_NE(reports[0].find("\"value\":\t0"), std::string::npos);
    reload();
    EXPECT_EQ(automation_public.m_automation->enable, 0);
    // Switched on again it runs again.
    EXPECT_EQ(set_automation(2, 1), 0);
    g_now = at(2026, 3, 11, 7, 0);
    run_until(at(2026, 3, 11, 9, 0));
    EXPECT_EQ(driven.size(), 3u);
}

TEST_F(Auto, TwoLimitedTriggersKeepTheirOwnState) {
    // Bit 0 of date is the 1st of the month. Both triggers belong to one rule and are told apart
    // by their node numbers, 1 and 2.
    timeTask_t a = points(0x0603, {0x0800}, 0x10, 1);
    a.date = a.memoryDate = 0x3;  // 1st and 2nd
    timeTask_t b = points(0x0603, {0x0900}, 0x10, 2);
    b.date = b.memoryDate = 0x2;  // 2nd
    insert_automation(rule(3), 0x0603, &a, INPUT_EVENT, 2);
    insert_automation(rule(3), 0x0603, &b, INPUT_EVENT, 2);
    add_output(3, 0x0501, 1, "GW1", {});
    g_now = at(2026, 3, 1, 7, 0);
    run_until(at(2026, 3, 1, 10, 0));
    reload();
    const inputEvent_t* e = automation_public.m_automation->m_inputEvent;
    // On the 1st only the first trigger was due, so it drops from 0x3 to 0x2. The second still has
    // its 0x2, and each must get its own value back from the file.
    EXPECT_EQ(e->device->memoryDate, 0x2u);
    EXPECT_EQ(e->next->device->memoryDate, 0x2u);
}

TEST_F(Auto, ConditionsAndOutputs) {
    // A comparison code is read according to the device type: code 1 passes for 0x0102 with level
    // 11 against 10, but for 0x0202 with 150 against 200. Likewise code 4 with 11 against 10 fails
    // for 0x0102 and passes for 0x0301. Code 20 compares the on/off state, so level 0 matches
    // operand 0 and not 1.
    struct Row {
        uint16_t type;
        uint8_t op;
        uint16_t v, v2, level;
        bool fires;
    } rows[] = {
        {0x0102, 3, 100, 500, 300, true}, {0x0102, 3, 100, 500, 600, false}, {0x0202, 1, 200, 0, 150, true},
        {0x0202, 2, 200, 0, 150, false},  {0x0102, 20, 0, 0, 0, true},       {0x0102, 20, 1, 0, 0, false},
        {0x0102, 1, 10, 0, 11, true},     {0x0102, 4, 10, 0, 11, false},     {0x0301, 4, 10, 0, 11, true},
    };
    int id = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(id);
        timeTask_t p = points(0x0601, {0x0700});
        insert_automation(rule(id), 0x0601, &p, INPUT_EVENT, 2);
        add_condition(id, r.type, r.op, r.v, r.v2);
        add_output(id, 0x0801, 5, "GW1", {prop(20, 0)});
        g_level = r.level;
        driven.clear();
        struct tm t {};
        t.tm_hour = 7;
        t.tm_mday = 1;
        // Takes the local time directly, without the injected clock or any catch-up, so each row
        // is a single evaluation at 07:00.
        automation_run_at(0x0601, &t);
        EXPECT_EQ(driven.size(), r.fires ? 1u : 0u);
        if (r.fires) {
            EXPECT_EQ(driven[0], "quick 5 off");
        }
        // Every row uses the same 07:00 point, so a rule left behind could fire along with the
        // next row's and spoil its count.
        delete_automation_all_id(static_cast<uint8_t>(id));
        ++id;
    }
    automation_run_at(0x0601, nullptr);  // nothing
}

}  // namespace
