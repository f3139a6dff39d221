// Single-bus circadian schedules: the route at explicit local times against the frames it queues
// and the reports it leaves (segments, steps, fade codes, one-node schedules, holds, switches, a
// full transmit ring, local-group targets), and the database: round trip through a restart,
// a directory or a special file at its path, the older table without the id column, the row
// rewrite of a node switch and the two kinds of delete.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "biorhythm/biorhythm.h"
#include "dali/frame_ring.h"
#include "device_support.h"
#include "group/group.h"
#include "platform/paths.h"
#include "testutil/db_full.h"

namespace {

using namespace devtest;

struct tm at(int h, int m, int s, int yday = 60, int wday = 1) {
    struct tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_yday = yday;
    t.tm_wday = wday;
    return t;
}

device_blg_infor_t target(uint16_t type, uint16_t addr, uint8_t week = 0x7F, uint8_t on = 1, const char* id = "") {
    device_blg_infor_t d{};
    std::strncpy(d.rhythmId, id, sizeof d.rhythmId - 1);
    d.devType = type;
    d.address = addr;
    d.week = week;
    d.on_off = on;
    return d;
}

// A node at h:m with a level (-1: none) and a colour temperature (-1: none).
blg_rhm_node_t node(uint8_t id, int h, int m, int level, int kelvin, const char* name = nullptr) {
    blg_rhm_node_t n;
    n.nodeId = id;
    n.nodeOnoff = 1;
    n.hour_m = static_cast<uint8_t>(h);
    n.minute_m = static_cast<uint8_t>(m);
    if (level >= 0) n.dpidDimmer = 22, n.brightness = static_cast<uint16_t>(level);
    if (kelvin >= 0) n.dpidCct = 23, n.cctvalue = static_cast<uint16_t>(kelvin);
    if (name) n.nodeName = std::string(name);
    return n;
}

// "cmd: pairs" of each frame since the last clear (the DALI bytes after the 2-byte count).
std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
        char c[8];
        snprintf(c, sizeof c, "%04X", s.cmd());
        out.push_back(std::string(c) + ": " + s.pairs());
    }
    return out;
}

// The value of the last report with that dpid since the last call, or -1.
struct Reported {
    int level = -1, kelvin = -1;
};
Reported reported() {
    Reported r;
    for (const auto& rec : reports()) {
        if (rec.size() < 9) continue;
        const int v = rec[7] << 8 | rec[8];
        if (rec[6] == 22) r.level = v;
        if (rec[6] == 23) r.kelvin = v;
    }
    return r;
}

class Biorhythm : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        biorhythm_reset_for_test();
        public_blg_rhm_init();
        ASSERT_TRUE(rhythmSqlReady);
        clear_sent();
        reports();
    }
    void TearDown() override {
        biorhythm_reset_for_test();
        Fixture::TearDown();
    }
    void restart() {
        biorhythm_reset_for_test();
        public_blg_rhm_init();
    }
    int rows(const std::string& where = "1") {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        const std::string sql = "select count(*) from nodeInfortable where " + where;
        if (sqlite3_prepare_v2(rhythmSql, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    device_blg_rhm_t* only_target() {
        auto& l = public_blg_rhm.device_blg_rhm;
        return l.size() == 1 ? &l.front() : nullptr;
    }
    void pass(const struct tm& t) { bilogical_rhythm_route_at(t); }
};

// One command's changes as one stored change: when the full file cannot take its rows the
// schedules are put back whole; with room the change stays.
TEST_F(Biorhythm, AChangeTheFileCannotTakePutsTheSchedulesBack) {
    insert_device_blg_rhm_db(target(0x0102, 5, 0x7F, 1, "day"), node(1, 8, 0, 200, 2700), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0102, 5, 0x7F, 1, "day"), node(2, 9, 0, 800, 6500), BLG_COMMAND);
    auto reply = [] {
        char* t = biorhythm_id_reply_text("day", "m");
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    };
    const std::string before = reply();
    const std::string file = plat_path("/biorhythm.db");
    for (const char* event : {"insert", "update", "delete"}) ASSERT_TRUE(testutil::db_grow_on(file, "nodeInfortable", event));
    ASSERT_TRUE(testutil::db_fill(rhythmSql));
    {
        biorhythm_change change;
        ASSERT_TRUE(change.open());
        delete_biorhythm_by_id("day", 0);
        insert_device_blg_rhm_db(target(0x0102, 5, 0x7F, 1, "day"), node(1, 7, 0, 900, 3000), BLG_COMMAND);
        EXPECT_FALSE(change.commit());
    }
    EXPECT_EQ(reply(), before);
    EXPECT_EQ(rows(), 2);
    {
        biorhythm_change change;
        writeBlgRhDeviceById("day", 0);
        EXPECT_FALSE(change.commit());
    }
    ASSERT_NE(only_target(), nullptr);
    EXPECT_EQ(only_target()->on_off, 1);

    ASSERT_TRUE(testutil::db_fill(rhythmSql, false));
    {
        biorhythm_change change;
        writeBlgRhDeviceById("day", 0);
        EXPECT_TRUE(change.commit());
    }
    EXPECT_EQ(only_target()->on_off, 0);
    EXPECT_EQ(rows("onOff=0"), 2);
}

TEST_F(Biorhythm, TwoNodesStepTheLevelAndColourTemperatureInNinetySecondSteps) {
    insert_device_blg_rhm_db(target(0x0102, 5), node(1, 8, 0, 200, 2700), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0102, 5), node(2, 9, 0, 800, 6500), BLG_COMMAND);

    pass(at(8, 0, 0));
    std::vector<std::string> whole;
    for (const auto& s : sent()) whole.push_back(hex(s.frame));
    // Fade 90 s, then 2795 K (mirek 357) and level 215 (arc 197), each a whole MCU frame.
    EXPECT_EQ(whole, (std::vector<std::string>{
                         "A1 1A 1F 02 00 08 00 00 A3 0F 0B 2E 0B 2E 02 74 0D 13",
                         "A1 1A 31 03 00 0E 00 06 C3 01 A3 65 C1 08 0B E7 C1 08 0B E2 35 70 0D 13",
                         "A1 1A 06 03 00 04 00 01 0A C5 D2 95 0D 13"}));
    const auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].pacing, 3);
    EXPECT_EQ(s[1].pacing, 6);
    EXPECT_EQ(s[2].pacing, 1);
    Reported r = reported();
    EXPECT_EQ(r.level, 215);
    EXPECT_EQ(r.kelvin, 2795);

    clear_sent();
    pass(at(8, 0, 0));
    pass(at(8, 1, 29));
    EXPECT_TRUE(frames().empty()) << "a step sends once";

    // The next step: no fade frame, its code is unchanged.
    pass(at(8, 1, 30));
    EXPECT_EQ(frames(), (std::vector<std::string>{"3103: C3 01 A3 5A C1 08 0B E7 C1 08 0B E2", "0603: 0A C9"}));
    r = reported();
    EXPECT_EQ(r.level, 230);
    EXPECT_EQ(r.kelvin, 2890);

    // The last second of the segment: the end values with a 1 s fade.
    clear_sent();
    pass(at(8, 59, 59));
    EXPECT_EQ(frames(), (std::vector<std::string>{"1F02: A3 03 0B 2E 0B 2E", "3103: C3 00 A3 99 C1 08 0B E7 C1 08 0B E2",
                                                  "0603: 0A F6"}));
    r = reported();
    EXPECT_EQ(r.level, 800);
    EXPECT_EQ(r.kelvin, 6500);
}

TEST_F(Biorhythm, SegmentsStepsAndFadeTimes) {
    struct Case {
        const char* what;
        uint16_t type;
        blg_rhm_node_t a, b;
        struct tm now;
        int level, kelvin;  // reported values, -1 none
        int fadeCode;       // the fade frame's code, -1 none
    };
    const Case cases[] = {
        {"the night segment runs to the next morning", 0x0101, node(1, 22, 0, 0, -1), node(2, 6, 0, 1000, -1),
         at(23, 0, 0), 128, -1, 15},
        {"240 s: three steps of 80 s", 0x0101, node(1, 10, 0, 0, -1), node(2, 10, 4, 1000, -1), at(10, 1, 25), 667,
         -1, 14},
        {"120 s: two steps of 60 s", 0x0101, node(1, 10, 0, 0, -1), node(2, 10, 2, 1000, -1), at(10, 0, 0), 500, -1,
         13},
        {"60 s: one step", 0x0101, node(1, 10, 0, 0, -1), node(2, 10, 1, 1000, -1), at(10, 0, 10), 1000, -1, 13},
        {"a falling level rounds away from the start", 0x0101, node(1, 10, 0, 1000, -1), node(2, 11, 0, 0, -1),
         at(10, 0, 0), 975, -1, 15},
        {"a start node without a level holds the end level", 0x0101, node(1, 10, 0, -1, 3000),
         node(2, 11, 0, 600, -1), at(10, 30, 0), 600, -1, 15},
        {"an end node without a level: colour temperature only, no fade", 0x0102, node(1, 10, 0, 200, 2700),
         node(2, 11, 0, -1, 6500), at(10, 0, 0), -1, 2795, -1},
        {"a dimmer gets no colour temperature", 0x0101, node(1, 10, 0, 200, 2700), node(2, 11, 0, 800, 6500),
         at(10, 0, 0), 215, -1, 15},
        {"an end node with neither property sends nothing", 0x0102, node(1, 10, 0, 200, 2700),
         node(2, 11, 0, -1, -1), at(10, 0, 0), -1, -1, -1},
        {"two nodes at one time never step", 0x0101, node(1, 10, 0, 0, -1), node(2, 10, 0, 1000, -1),
         at(10, 0, 0), -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        biorhythm_reset_for_test();
        public_blg_rhm_init();
        insert_device_blg_rhm_db(target(c.type, 1), c.a, BLG_LOAD);
        insert_device_blg_rhm_db(target(c.type, 1), c.b, BLG_LOAD);
        clear_sent();
        reports();
        pass(c.now);
        const Reported r = reported();
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.kelvin, c.kelvin);
        int code = -1;
        for (const auto& s : sent())
            if (s.cmd() == 0x1F02) code = s.frame[9];
        EXPECT_EQ(code, c.fadeCode);
    }
}

TEST_F(Biorhythm, OnlyTheFirst32EnabledNodesTakePart) {
    // Node 1 is switched off; nodes 2..33 (32 of them) hold level 100 from 10:00 on, a minute apart;
    // node 34, at 09:00, is the 33rd enabled node and is left out.
    blg_rhm_node_t off = node(1, 9, 30, 1000, -1);
    off.nodeOnoff = 0;
    insert_device_blg_rhm_db(target(0x0101, 1), off, BLG_LOAD);
    for (int i = 2; i <= 33; ++i) insert_device_blg_rhm_db(target(0x0101, 1), node(i, 10, i - 2, 100, -1), BLG_LOAD);
    insert_device_blg_rhm_db(target(0x0101, 1), node(34, 9, 0, 900, -1), BLG_LOAD);
    // At 09:40 the wrapped segment 10:31 -> 10:00 runs from level 100 to level 100.
    pass(at(9, 40, 0));
    EXPECT_EQ(reported().level, 100);
}

TEST_F(Biorhythm, FadeCodeAndInterpolation) {
    // Seconds -> the largest fade time that does not outlast them.
    const struct {
        int from, to, code;
    } map[] = {{-5, 0, 0},   {1, 1, 3},    {2, 3, 5},    {4, 4, 6},    {5, 7, 7},    {8, 10, 8},  {11, 15, 9},
               {16, 21, 10}, {22, 31, 11}, {32, 44, 12}, {45, 63, 13}, {64, 89, 14}, {90, 200, 15}};
    for (const auto& m : map)
        for (int f = m.from; f <= m.to; ++f) EXPECT_EQ(biorhythm_fade_code(f), m.code) << f << " s";
    EXPECT_EQ(biorhythm_interpolate(200, 800, 90, 3600), 215);
    EXPECT_EQ(biorhythm_interpolate(1000, 0, 90, 3600), 975);
    EXPECT_EQ(biorhythm_interpolate(5, 9, 10, 0), 9) << "no duration: the end value";
    // A day-long segment between the extremes of a 16-bit value does not overflow.
    EXPECT_EQ(biorhythm_interpolate(0, 65535, 86399, 86400), 65534);
    EXPECT_EQ(biorhythm_interpolate(65535, 0, 86399, 86400), 1);
}

TEST_F(Biorhythm, OneNodeAppliesOnceADayInItsMinuteWithoutFade) {
    insert_device_blg_rhm_db(target(0x0101, 2), node(1, 7, 30, 500, 3000), BLG_COMMAND);
    pass(at(7, 29, 59));
    EXPECT_TRUE(frames().empty());
    pass(at(7, 30, 0));
    // Fade 0 before the level; no colour temperature for a dimmer.
    EXPECT_EQ(frames(), (std::vector<std::string>{"1F02: A3 00 05 2E 05 2E", "0603: 04 E5"}));
    EXPECT_EQ(reported().level, 500);
    clear_sent();
    pass(at(7, 30, 0));
    pass(at(7, 30, 30));
    pass(at(12, 0, 0));
    EXPECT_TRUE(frames().empty()) << "once a day";
    pass(at(7, 30, 0, 61, 2));
    EXPECT_EQ(frames().size(), 2u) << "again the next day";

    // A main loop that missed second 0 still applies the node within its minute, not after it.
    clear_sent();
    pass(at(7, 30, 7, 62, 3));
    EXPECT_EQ(frames().size(), 2u);
    clear_sent();
    pass(at(7, 31, 0, 63, 4));
    EXPECT_TRUE(frames().empty());

    // A stored level beyond 100 % drives full arc rather than wrapping to a low one.
    biorhythm_reset_for_test();
    public_blg_rhm_init();
    insert_device_blg_rhm_db(target(0x0101, 2), node(1, 7, 30, 2600, -1), BLG_LOAD);
    clear_sent();
    pass(at(7, 30, 0));
    EXPECT_EQ(frames(), (std::vector<std::string>{"1F02: A3 00 05 2E 05 2E", "0603: 04 FE"}));
}

TEST_F(Biorhythm, WeekMaskSwitchesAndManualHold) {
    const time_t t0 = time(nullptr);
    struct tm today{};
    localtime_r(&t0, &today);
    auto now = [&](int yday, int wday) { return at(8, 30, 0, yday, wday); };
    const int wd = today.tm_wday;
    // Active on another week day only, switched off: neither runs.
    insert_device_blg_rhm_db(target(0x0101, 1, static_cast<uint8_t>(1u << (wd + 3) % 7)), node(1, 8, 0, 100, -1),
                             BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0101, 1), node(2, 9, 0, 900, -1), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0101, 3, 0x7F, 0), node(1, 8, 0, 100, -1), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0101, 3), node(2, 9, 0, 900, -1), BLG_COMMAND);
    pass(now(today.tm_yday, wd));
    EXPECT_TRUE(frames().empty());

    // Switched on: the next pass runs it at once.
    writeBlgRhDevice(target(0x0101, 3, 0x7F, 1));
    pass(now(today.tm_yday, wd));
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(rows("address=3 and onOff=1"), 2);

    // Held for today: skipped, even when the step changes.
    biorhythm_suspend_device_today(0x0101, 0, 3);
    clear_sent();
    pass(at(8, 45, 0, today.tm_yday, wd));
    EXPECT_TRUE(frames().empty());
    // A node switch reaching the target lifts the hold.
    blg_rhm_node_t sw;
    sw.nodeId = 2;
    sw.nodeOnoff = 1;
    writeBlgRhNode(target(0x0101, 3), sw);
    pass(at(8, 45, 0, today.tm_yday, wd));
    EXPECT_EQ(frames().size(), 2u);
    // Held again: the first pass of another day clears the hold and runs it.
    biorhythm_suspend_device_today(0x0101, 0, 3);
    clear_sent();
    pass(at(8, 46, 0, today.tm_yday, wd));
    EXPECT_TRUE(frames().empty());
    pass(at(8, 46, 0, today.tm_yday + 1, (wd + 1) % 7));
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(public_blg_rhm.device_blg_rhm.back().manual_hold, 0);
}

TEST_F(Biorhythm, AFrameTheFullRingRefusedIsSentOnTheNextPass) {
    static bool full = true;
    static const dali_cmd_ops_t ops = {
        nullptr, [](const uint8_t*, uint16_t, uint16_t, uint8_t) -> uint8_t { return full ? 255 : FRAME_RING_OK; }};
    insert_device_blg_rhm_db(target(0x0102, 5), node(1, 8, 0, 200, 2700), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0102, 5), node(2, 9, 0, 800, 6500), BLG_COMMAND);
    dali_cmd_ops_set(&ops);
    pass(at(8, 0, 0));
    EXPECT_EQ(only_target()->fade_last_step, -1);
    EXPECT_EQ(only_target()->fade_last_code, 0xFF);
    full = false;
    pass(at(8, 0, 0));
    EXPECT_EQ(only_target()->fade_last_step, 0);
    EXPECT_EQ(only_target()->fade_last_code, 15);
    full = true;
}

TEST_F(Biorhythm, LocalGroupTargetsGoThroughGroupControl) {
    group_reset_for_test();
    group_gloable_init();
    // Group 300 owns a DALI group; group 301 has two members but stays virtual.
    for (int gid : {300, 301}) {
        group_t g;
        g.group_id = gid;
        for (uint16_t a : {uint16_t(gid == 300 ? 0 : 2), uint16_t(gid == 300 ? 1 : 3)}) {
            channel_group_t c{};
            insert_group_device(c, g, g_device_t{0x0102, a, 0}, 1);
        }
    }
    localGroup_t req;
    insertLocalGroup(0, 300, 2, &req);
    const int slot = group_dali_slot(0, 300);
    ASSERT_GE(slot, 0);
    clear_sent();
    insert_device_blg_rhm_db(target(BLG_TYPE_GROUP, 300), node(1, 8, 0, 200, 2700), BLG_LOAD);
    insert_device_blg_rhm_db(target(BLG_TYPE_GROUP, 300), node(2, 9, 0, 800, 6500), BLG_LOAD);
    insert_device_blg_rhm_db(target(BLG_TYPE_GROUP, 301), node(1, 8, 0, 200, 2700), BLG_LOAD);
    insert_device_blg_rhm_db(target(BLG_TYPE_GROUP, 301), node(2, 9, 0, 800, 6500), BLG_LOAD);
    pass(at(8, 0, 0));
    const auto f = frames();
    char fade[32];
    snprintf(fade, sizeof fade, "1F02: A3 0F %02X 2E %02X 2E", 0x81 + 2 * slot, 0x81 + 2 * slot);
    // One group sequence: mirek 357 (2795 K), then the level, both to the DALI group.
    char both[64];
    snprintf(both, sizeof both, "3102: C3 01 A3 65 C1 08 %02X E7 %02X ", 0x81 + 2 * slot, 0x80 + 2 * slot);
    int fades = 0, controls = 0;
    for (const auto& x : f) {
        if (x.rfind("1F02", 0) == 0) {
            ++fades;
            EXPECT_EQ(x, fade);
        }
        if (x.rfind(both, 0) == 0) ++controls;
    }
    EXPECT_EQ(fades, 1) << "the virtual group gets no fade time";
    EXPECT_EQ(controls, 1) << testing::PrintToString(f);
    group_reset_for_test();
}

TEST_F(Biorhythm, SchedulesSurviveARestart) {
    insert_device_blg_rhm_db(target(0x0102, 5, 0x3E, 1, "a1"), node(2, 9, 0, 800, 6500, "late"), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0102, 5, 0x3E, 1, "a1"), node(1, 7, 30, 300, -1), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0401, 7, 0x01, 0), node(1, 6, 0, -1, 4000), BLG_COMMAND);
    // A replaced node's row is rewritten, not doubled.
    insert_device_blg_rhm_db(target(0x0102, 5, 0x3E, 1, "a1"), node(1, 7, 45, 350, -1), BLG_COMMAND);
    EXPECT_EQ(rows(), 3);
    restart();
    auto& l = public_blg_rhm.device_blg_rhm;
    ASSERT_EQ(l.size(), 2u);
    // Rows with an empty id load first.
    const device_blg_rhm_t& g = l.front();
    EXPECT_EQ(g.deviceBlgInfor.devType, 0x0401);
    EXPECT_EQ(g.on_off, 0);
    EXPECT_EQ(g.week, 0x01);
    const device_blg_rhm_t& d = l.back();
    EXPECT_STREQ(d.deviceBlgInfor.rhythmId, "a1");
    EXPECT_EQ(d.week, 0x3E);
    EXPECT_EQ(d.on_off, 1);
    ASSERT_EQ(d.blg_rhm_node.size(), 2u);
    const blg_rhm_node_t& first = d.blg_rhm_node.front();
    EXPECT_EQ(first.nodeId, 1);
    EXPECT_EQ(first.hour_m, 7);
    EXPECT_EQ(first.minute_m, 45);
    EXPECT_EQ(first.brightness, 350);
    EXPECT_EQ(first.dpidCct, 0);
    const blg_rhm_node_t& last = d.blg_rhm_node.back();
    EXPECT_EQ(last.nodeName.value_or("?"), "late");
    EXPECT_EQ(last.brightness, 800);
    EXPECT_EQ(last.cctvalue, 6500);
    EXPECT_EQ(last.dpidDimmer, 22);
    EXPECT_EQ(last.dpidCct, 23);
}

TEST_F(Biorhythm, DatabasePathAndOlderTable) {
    const std::string path = plat_path("/biorhythm.db");
    // An older table without the id column gains it; its rows load with an empty id.
    biorhythm_reset_for_test();
    ASSERT_EQ(unlink(path.c_str()), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table nodeInfortable(onOff char(1),week int,devType int,channel int,address int,"
                           "nodeOnOFF char(1),nodeId int,name text,time int,dpid1 int,value1 int,dpid2 int,value2 int);"
                           "insert into nodeInfortable values(1,127,257,0,4,1,3,'n',1800,22,500,0,0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    public_blg_rhm_init();
    ASSERT_TRUE(rhythmSqlReady);
    ASSERT_NE(only_target(), nullptr);
    EXPECT_STREQ(only_target()->deviceBlgInfor.rhythmId, "");
    EXPECT_EQ(only_target()->blg_rhm_node.front().hour_m, 7);
    EXPECT_EQ(only_target()->blg_rhm_node.front().minute_m, 8);
    EXPECT_EQ(rows("id=''"), 1);
    restart();
    EXPECT_TRUE(rhythmSqlReady) << "a second upgrade is harmless";

    // A directory at the path is removed and the database created in its place.
    biorhythm_reset_for_test();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    public_blg_rhm_init();
    EXPECT_TRUE(rhythmSqlReady);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Anything else that is not a regular file: not ready, statements refused, the model runs.
    biorhythm_reset_for_test();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    public_blg_rhm_init();
    EXPECT_FALSE(rhythmSqlReady);
    EXPECT_EQ(biorhythm_db_exec("select 1;", nullptr, nullptr), BIORHYTHM_DB_NOT_READY);
    insert_device_blg_rhm_db(target(0x0101, 1), node(1, 8, 0, 100, -1), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0101, 1), node(2, 9, 0, 900, -1), BLG_COMMAND);
    clear_sent();
    pass(at(8, 0, 0));
    EXPECT_EQ(frames().size(), 2u);
    unlink(path.c_str());
}

TEST_F(Biorhythm, NodeSwitchRewritesTheDevicesOwnRow) {
    // The device has rows under two schedule ids (an older program stored them so); it loads with
    // the first id, and switching node 2 must not leave the other id's row of it behind.
    biorhythm_reset_for_test();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plat_path("/biorhythm.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "insert into nodeInfortable values(1,127,258,0,5,1,1,'',1792,22,300,0,0,'a');"
                           "insert into nodeInfortable values(1,127,258,0,5,1,2,'',2048,22,800,0,0,'b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    public_blg_rhm_init();
    ASSERT_NE(only_target(), nullptr);
    EXPECT_STREQ(only_target()->deviceBlgInfor.rhythmId, "a");
    blg_rhm_node_t sw;
    sw.nodeId = 2;
    sw.nodeOnoff = 0;
    writeBlgRhNode(target(0x0102, 5), sw);
    EXPECT_EQ(rows("nodeId=2"), 1);
    EXPECT_EQ(rows("nodeId=2 and nodeOnOFF=0 and id='a' and value1=800"), 1);
    restart();
    ASSERT_NE(only_target(), nullptr);
    EXPECT_EQ(only_target()->blg_rhm_node.back().nodeOnoff, 0);
}

TEST_F(Biorhythm, DeletesByDeviceAndById) {
    insert_device_blg_rhm_db(target(0x0101, 1), node(1, 8, 0, 100, -1), BLG_COMMAND);
    // Deleting the only node leaves an empty target; deleting again removes it with its rows.
    delete_biorhythm_device(target(0x0101, 1), 1);
    ASSERT_NE(only_target(), nullptr);
    EXPECT_TRUE(only_target()->blg_rhm_node.empty());
    EXPECT_EQ(rows(), 0);
    delete_biorhythm_device(target(0x0101, 1), 1);
    EXPECT_TRUE(public_blg_rhm.device_blg_rhm.empty());
    EXPECT_EQ(public_blg_rhm.deviceNum, 0);

    for (uint16_t a : {2, 3})
        for (uint8_t n : {1, 2})
            insert_device_blg_rhm_db(target(0x0101, a, 0x7F, 1, "s"), node(n, 8 + n, 0, 100 * n, -1), BLG_COMMAND);
    insert_device_blg_rhm_db(target(0x0101, 4, 0x7F, 1, "other"), node(1, 8, 0, 100, -1), BLG_COMMAND);
    delete_biorhythm_by_id("s", 2);
    EXPECT_EQ(public_blg_rhm.device_blg_rhm.size(), 3u);
    EXPECT_EQ(rows("id='s'"), 2);
    delete_biorhythm_by_id("s", 0);
    ASSERT_EQ(public_blg_rhm.device_blg_rhm.size(), 1u);
    EXPECT_EQ(rows(), 1);
    delete_biorhythm_by_id("", 0);
    delete_biorhythm_by_id(nullptr, 0);
    EXPECT_EQ(rows(), 1) << "an empty id addresses no schedule";
}

}  // namespace
