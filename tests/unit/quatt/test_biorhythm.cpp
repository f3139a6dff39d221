// Circadian schedules: the route's steps, levels, colour temperatures and fades at explicit local
// times (daylight-saving days in Europe/Berlin included), the bus frames it sends, the manual and
// sensor holds, and what biorhythm.db keeps across a restart; plus the command reader.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "dali_capture_support.h"
#include "device/device.h"
#include "device/device_search.h"
#include "device_fixture.h"
#include "platform/db.h"
#include "testutil/db_full.h"

namespace {

using Frames = std::vector<std::string>;

// A local time of the zone in TZ ("2026-06-15 06:37:30"; June 15th 2026 is a Monday).
time_t at(const char* text) {
    struct tm t {};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
    t.tm_isdst = -1;
    return mktime(&t);
}

blg_rhm_node_t node(uint8_t id, int h, int m, int level, int cct = -1) {
    blg_rhm_node_t n{};
    n.nodeId = id;
    n.nodeOnoff = 1;
    n.hour_m = static_cast<uint8_t>(h);
    n.minute_m = static_cast<uint8_t>(m);
    if (level >= 0) {
        n.dpidDimmer = BLG_DPID_DIMMER;
        n.brightness = static_cast<uint16_t>(level);
    }
    if (cct >= 0) {
        n.dpidCct = BLG_DPID_CCT;
        n.cctvalue = static_cast<uint16_t>(cct);
    }
    return n;
}

device_blg_infor_t target(uint16_t type, uint16_t ch, uint16_t addr, const char* id = "") {
    device_blg_infor_t t{};
    snprintf(t.rhythmId, sizeof t.rhythmId, "%s", id);
    t.devType = type;
    t.channel = ch;
    t.address = addr;
    t.week = 0x7F;
    t.on_off = 1;
    return t;
}

class Biorhythm : public devtest::DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        zone("UTC");
        devtest::start_device_side();
        public_blg_rhm_init();
        dali_capture(true);
    }
    void TearDown() override {
        dali_capture(false);
        biorhythm_drop();
        db_close_file("/DALI/biorhythm.db");
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        DeviceSide::TearDown();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void add(const device_blg_infor_t& t, std::initializer_list<blg_rhm_node_t> nodes) {
        for (const auto& n : nodes) insert_device_blg_rhm_db(t, n, BLG_COMMAND);
    }
    // One pass; the frames it sent.
    Frames pass(time_t t) {
        dali_captured();
        bilogical_rhythm_route_at(t);
        return dali_captured();
    }
    Frames pass(const char* local) { return pass(at(local)); }
    void restart() {
        biorhythm_drop();
        db_close_file("/DALI/biorhythm.db");
        public_blg_rhm_init();
    }
    std::string db() const { return root_.path("/DALI/biorhythm.db"); }
    long long rows(const std::string& where = "1") {
        return devtest::query_int(db(), "select count(*) from nodeInfortable where " + where);
    }
    long long holds() { return devtest::query_int(db(), "select count(*) from manualHoldTable"); }
    device_blg_rhm_t* find(uint16_t type, uint16_t ch, uint16_t addr) {
        std::lock_guard<std::mutex> lock(public_blg_rhm.mutex);
        device_blg_rhm_t* head = public_blg_rhm.device_blg_rhm;
        for (device_blg_rhm_t* t = head ? head->node_device.next : nullptr; t && t != head; t = t->node_device.next)
            if (t->deviceBlgInfor.devType == type && t->deviceBlgInfor.channel == ch &&
                t->deviceBlgInfor.address == addr)
                return t;
        return nullptr;
    }

    std::string saved_tz_;
    bool had_tz_ = false;
};

// Fade frame: DTR0 := code, then SET EXTENDED FADE TIME twice to address 4.
std::string fade(const char* code) { return std::string("00: A3 ") + code + " 09 30 09 30"; }

// One command's changes as one stored change: when the full file cannot take its rows the
// schedules are put back whole (nothing is driven from what was not stored); with room the
// change stays.
TEST_F(Biorhythm, AChangeTheFileCannotTakePutsTheSchedulesBack) {
    add(target(0x0101, 0, 4, "day"), {node(1, 6, 0, 500), node(2, 18, 0, 100)});
    auto reply = [] {
        char* t = biorhythm_get_reply_by_id("day", "m");
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    };
    const std::string before = reply();
    for (const char* event : {"insert", "update", "delete"}) ASSERT_TRUE(testutil::db_grow_on(db(), "nodeInfortable", event));
    ASSERT_TRUE(testutil::db_fill(rhythmSql));
    {
        biorhythm_change change;
        ASSERT_TRUE(change.open());
        delete_biorhythm_by_id("day", 0);
        insert_device_blg_rhm_db(target(0x0101, 0, 4, "day"), node(1, 7, 0, 900), BLG_COMMAND);
        EXPECT_FALSE(change.commit());
    }
    EXPECT_EQ(reply(), before);
    EXPECT_EQ(rows(), 2);
    EXPECT_TRUE(pass("2026-06-15 06:30:00").size() > 0u);  // the stored schedule, still driven
    {
        biorhythm_change change;
        writeBlgRhDeviceById("day", 0);
        EXPECT_FALSE(change.commit());
    }
    ASSERT_NE(find(0x0101, 0, 4), nullptr);
    EXPECT_EQ(find(0x0101, 0, 4)->on_off, 1);

    ASSERT_TRUE(testutil::db_fill(rhythmSql, false));
    {
        biorhythm_change change;
        writeBlgRhDeviceById("day", 0);
        EXPECT_TRUE(change.commit());
    }
    EXPECT_EQ(find(0x0101, 0, 4)->on_off, 0);
    EXPECT_EQ(rows("onOff=0"), 2);
}

TEST_F(Biorhythm, ExtendedFadeCodes) {
    const struct {
        int seconds;
        uint8_t code;
    } cases[] = {{-5, 0x00}, {0, 0x00},  {1, 0x20},   {15, 0x2E},  {19, 0x2E},  {20, 0x31}, {150, 0x3E},
                 {179, 0x3E}, {180, 0x42}, {450, 0x46}, {899, 0x4D}, {900, 0x4E}, {5000, 0x4E}};
    for (const auto& c : cases)
        EXPECT_EQ(dali_extended_fade_time_code_from_seconds(c.seconds), c.code) << c.seconds << " s";
}

TEST_F(Biorhythm, SegmentIsWalkedInStepsTowardsTheNextNode) {
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(1, 6, 0, 1000), node(2, 7, 0, 0)});
    // 06:37:30: step 2 of four 900 s steps ends at 2700 s: level 250 (arc 204), fade 450 s as 7 min.
    EXPECT_EQ(pass("2026-06-15 06:37:30"), (Frames{fade("46"), "00: 08 CC"}));
    EXPECT_EQ(pass("2026-06-15 06:40:00"), Frames{});  // same step: nothing new
    // Step 3 towards off stops at the floor of 1 % (arc 1) with a 15 min fade.
    EXPECT_EQ(pass("2026-06-15 06:45:00"), (Frames{fade("4E"), "00: 08 01"}));
    // The node time sends its own level at once.
    EXPECT_EQ(pass("2026-06-15 07:00:00"), (Frames{fade("00"), "00: 08 00"}));
    // From 07:00 the segment starts dark and stays dark until 06:00.
    EXPECT_EQ(pass("2026-06-15 09:00:00"), (Frames{fade("4E"), "00: 08 00"}));
}

TEST_F(Biorhythm, MidnightSegmentsAndNodes) {
    // 23:00 level 200 to 01:00 level 600: at 00:30 elapsed 5400 of 7200, step 6 ends at 6300:
    // 200 + 400 x 6300 / 7200 = 550 (arc 232), 15 min fade.
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(1, 23, 0, 200), node(2, 1, 0, 600)});
    EXPECT_EQ(pass("2026-06-16 00:30:00"), (Frames{fade("4E"), "00: 08 E8"}));

    // A node at midnight is reached from the pass before it, on the previous day.
    add(target(DEV_TYPE_DIMMER, 0, 5), {node(1, 0, 0, 800), node(2, 12, 0, 200)});
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 0, 5)->node_num, 2);
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 0, 4), 1);
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 0, 4), 2);
    pass("2026-06-16 23:59:58");
    EXPECT_EQ(pass("2026-06-16 23:59:59"), Frames{});
    EXPECT_EQ(pass("2026-06-17 00:00:00"), (Frames{"00: A3 00 0B 30 0B 30", "00: 0A F6"}));
    // The next second starts the segment to noon: step 0 ends at 900 s.
    const Frames next = pass("2026-06-17 00:00:01");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], "00: A3 4D 0B 30 0B 30");  // 899 s
}

TEST_F(Biorhythm, EqualNodeTimesSendTheLowerIdAndSkipTheEmptySegment) {
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(2, 8, 0, 700), node(1, 8, 0, 300), node(3, 9, 0, 700)});
    EXPECT_EQ(pass("2026-06-15 08:00:00"), (Frames{fade("00"), "00: 08 D2"}));  // node 1: 30 %
    // 08:30 lies in node 2 -> node 3 (700 to 700), never in the empty 1 -> 2.
    EXPECT_EQ(pass("2026-06-15 08:30:00"), (Frames{fade("4E"), "00: 08 F1"}));
}

TEST_F(Biorhythm, NodeTimeBetweenTwoPassesIsNotMissed) {
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(1, 7, 0, 500)});
    EXPECT_EQ(pass("2026-06-15 06:59:59"), Frames{});
    // The pass that would have seen 07:00:00 came late: the node is still sent, once.
    EXPECT_EQ(pass("2026-06-15 07:00:01"), (Frames{fade("00"), "00: 08 E5"}));
    EXPECT_EQ(pass("2026-06-15 07:00:02"), Frames{});
    EXPECT_EQ(pass("2026-06-15 12:00:00"), Frames{});
    // Far apart passes do not replay the day; the exact second still counts.
    EXPECT_EQ(pass("2026-06-16 07:00:00"), (Frames{fade("00"), "00: 08 E5"}));
}

TEST_F(Biorhythm, DaylightSavingDaysInBerlin) {
    zone("Europe/Berlin");
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(1, 2, 30, 500)});
    add(target(DEV_TYPE_DIMMER, 0, 6), {node(1, 1, 0, 1000), node(2, 5, 0, 100)});
    // 29 March: 02:00 jumps to 03:00, so 02:30 never shows on the clock.
    const time_t before = at("2026-03-29 01:59:59");
    pass(before);
    const Frames jump = pass(before + 1);  // 03:00:00 CEST
    // The single node fires at 03:00; the two-node curve stands at 03:00 on the local clock:
    // elapsed 7200 of 14400, step 8 ends at 8100: 1000 - 900 x 8100 / 14400 = 494 (arc 228).
    EXPECT_EQ(jump, (Frames{fade("00"), "00: 08 E5", "00: A3 4E 0D 30 0D 30", "00: 0C E4"}));

    // 25 October: 03:00 CEST goes back to 02:00 CET, so 02:30 comes twice; it is sent once.
    restart();
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 0, 6), 1);
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 0, 6), 2);
    const time_t first = at("2026-10-25 01:29:59") + 3600;  // 02:29:59 CEST, the first of the two
    pass(first);
    EXPECT_EQ(pass(first + 1), (Frames{fade("00"), "00: 08 E5"}));
    for (time_t t = first + 3599; t <= first + 3602; ++t) EXPECT_EQ(pass(t), Frames{}) << t - first;
}

TEST_F(Biorhythm, FramesForLevelAndColourTemperature) {
    const struct {
        const char* what;
        uint16_t type, channel;
        int level, kelvin;
        Frames want;
    } cases[] = {
        {"both parts", DEV_TYPE_CCT, 0, 500, 4000, {fade("00"), "00: C3 00 A3 FA C1 08 09 E7 08 E5"}},
        {"0 K as 1000 mirek", DEV_TYPE_CCT, 0, 500, 0, {fade("00"), "00: C3 03 A3 E8 C1 08 09 E7 08 E5"}},
        {"level above 100 %", DEV_TYPE_DIMMER, 0, 1200, -1, {fade("00"), "00: 08 FE"}},
        {"10 K: the warmest mirek that fits", DEV_TYPE_CCT, 0, 500, 10, {fade("00"), "00: C3 FF A3 FE C1 08 09 E7 08 E5"}},
        // Without a level the temporary colour must be activated to take effect.
        {"colour only", DEV_TYPE_CCT, 0, -1, 2500, {fade("00"), "00: C3 01 A3 90 C1 08 09 E7 C1 08 09 E2"}},
        {"colour on a dimmer is not sent", DEV_TYPE_DIMMER, 0, 300, 4000, {fade("00"), "00: 08 D2"}},
        {"radio channel: no bus frame", DEV_TYPE_DIMMER, 5, 300, -1, {}},
    };
    int day = 15;
    for (const auto& c : cases) {
        biorhythm_drop();
        devtest::exec_file(db(), "delete from nodeInfortable;");
        public_blg_rhm_init();
        add(target(c.type, c.channel, 4), {node(1, 10, 0, c.level, c.kelvin)});
        const std::string t = "2026-06-" + std::to_string(day++) + " 10:00:00";
        const Frames got = pass(t.c_str());
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST_F(Biorhythm, ManualHoldLastsForTheDayAndSurvivesARestart) {
    add(target(DEV_TYPE_DIMMER, 0, 4), {node(1, 6, 0, 200), node(2, 18, 0, 1000)});
    biorhythm_suspend_device_today_at(DEV_TYPE_DIMMER, 0, 4, at("2026-06-15 10:00:00"));
    EXPECT_EQ(holds(), 1);
    EXPECT_EQ(pass("2026-06-15 10:15:00"), Frames{});
    restart();
    EXPECT_EQ(pass("2026-06-15 23:59:59"), Frames{});
    // Past midnight the hold ends: the row goes and the curve is driven again.
    EXPECT_EQ(pass("2026-06-16 10:15:00").size(), 2u);
    EXPECT_EQ(holds(), 0);

    // Switching the schedule on again clears a hold at once.
    biorhythm_suspend_device_today_at(DEV_TYPE_DIMMER, 0, 4, at("2026-06-16 10:20:00"));
    EXPECT_EQ(pass("2026-06-16 10:30:00"), Frames{});
    writeBlgRhDevice(target(DEV_TYPE_DIMMER, 0, 4));
    EXPECT_EQ(holds(), 0);
    EXPECT_EQ(pass("2026-06-16 10:31:00").size(), 2u);

    // A hold for every target (0xFFFF), and a hold of another device leaves this one alone.
    biorhythm_suspend_device_today_at(DEV_TYPE_DIMMER, 0, 5, at("2026-06-16 10:40:00"));
    EXPECT_EQ(holds(), 0);
    biorhythm_suspend_device_today_at(DEV_TYPE_CHANNEL_ALL, 0, 0, at("2026-06-16 10:40:00"));
    EXPECT_EQ(holds(), 1);
}

TEST_F(Biorhythm, SensorHoldSuppressesOnlyItsPartAndReleaseResends) {
    add(target(DEV_TYPE_CCT, 0, 4), {node(1, 6, 0, 200, 2700), node(2, 18, 0, 1000, 6500)});
    EXPECT_EQ(pass("2026-06-15 12:00:00").size(), 2u);
    biorhythm_set_sensor_hold(DEV_TYPE_CCT, 0, 4, 1u << 1, 1);  // the level
    const Frames held = pass("2026-06-15 12:01:00");
    ASSERT_EQ(held.size(), 2u);  // the same step again, colour only
    EXPECT_NE(held[1].find("09 E7 C1 08 09 E2"), std::string::npos) << held[1];
    EXPECT_EQ(find(DEV_TYPE_CCT, 0, 4)->sensor_hold_mask, 1);
    biorhythm_set_sensor_hold(DEV_TYPE_CCT, 0, 4, 1u << 3, 1);  // and the colour temperature
    EXPECT_EQ(pass("2026-06-15 12:02:00"), Frames{});
    biorhythm_set_sensor_hold(DEV_TYPE_CCT, 0, 4, 0, 0);
    const Frames released = pass("2026-06-15 12:03:00");
    ASSERT_EQ(released.size(), 2u);
    EXPECT_NE(released[1].find("09 E7 08 "), std::string::npos) << released[1];
}

TEST_F(Biorhythm, StoredSchedulesReloadAsTheyWereLastChanged) {
    add(target(DEV_TYPE_DIMMER, 1, 2), {node(1, 6, 0, 200), node(2, 18, 0, 800)});
    // Adding a node id again changes it, in the file too.
    add(target(DEV_TYPE_DIMMER, 1, 2), {node(2, 19, 30, 900)});
    EXPECT_EQ(rows(), 2);
    // A target of another id takes the node under its own id.
    add(target(DEV_TYPE_CCT, 1, 3, "eve"), {node(1, 20, 0, 300, 2700)});
    add(target(DEV_TYPE_CCT, 1, 3, "other"), {node(2, 22, 0, 100, 2200)});
    EXPECT_EQ(rows("id='eve'"), 2);
    restart();
    device_blg_rhm_t* d = find(DEV_TYPE_DIMMER, 1, 2);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->node_num, 2);
    EXPECT_EQ(d->blg_rhm_node->next->hour_m, 19);
    EXPECT_EQ(d->blg_rhm_node->next->minute_m, 30);
    EXPECT_EQ(d->blg_rhm_node->next->brightness, 900);
    delete_biorhythm_by_id("eve", 0);
    restart();
    EXPECT_EQ(find(DEV_TYPE_CCT, 1, 3), nullptr);

    // Deleting the last node removes the target with its hold.
    biorhythm_suspend_device_today_at(DEV_TYPE_DIMMER, 1, 2, at("2026-06-15 10:00:00"));
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 1, 2), 1);
    EXPECT_NE(find(DEV_TYPE_DIMMER, 1, 2), nullptr);
    delete_biorhythm_device(target(DEV_TYPE_DIMMER, 1, 2), 2);
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 2), nullptr);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(holds(), 0);
    EXPECT_EQ(public_blg_rhm.deviceNum, 0);
}

TEST_F(Biorhythm, IdSchedulesSwitchToggleAndReadBack) {
    add(target(DEV_TYPE_DIMMER, 0, 1, "day"), {node(1, 7, 5, 800)});
    add(target(DEV_TYPE_LOCAL_GROUP, 0, 3, "day"), {node(1, 7, 5, 800), node(2, 21, 0, 100, 2700)});
    EXPECT_EQ(toggleBlgRhDeviceById("day"), 0);
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 0, 1)->on_off, 0);
    EXPECT_EQ(find(DEV_TYPE_LOCAL_GROUP, 0, 3)->on_off, 0);
    EXPECT_EQ(rows("onOff=0"), 3);
    EXPECT_EQ(toggleBlgRhDeviceById("none"), -1);
    EXPECT_EQ(toggleBlgRhDeviceById(""), -1);
    writeBlgRhDeviceById("day", 1);
    blg_rhm_node_t off{};
    off.nodeId = 2;
    writeBlgRhNodeById("day", off);
    EXPECT_EQ(rows("nodeId=2 and nodeOnOFF=0"), 1);

    char* r = biorhythm_get_reply_by_id("day", "m1");
    ASSERT_NE(r, nullptr);
    const std::string text(r);
    cJSON_free(r);
    EXPECT_NE(text.find("\"enable\":\ttrue"), std::string::npos) << text;
    EXPECT_NE(text.find("\"devType\":\t\"0101\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"devType\":\t\"0401\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"time\":\t\"07:05\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"week\":\t[0, 1, 2, 3, 4, 5, 6]"), std::string::npos) << text;
    r = biorhythm_get_reply(target(DEV_TYPE_DIMMER, 0, 1), nullptr);
    ASSERT_NE(r, nullptr);
    const std::string dev(r);
    cJSON_free(r);
    EXPECT_EQ(dev.find("msgId"), std::string::npos);
    EXPECT_NE(dev.find("\"time\":\t\"0705\""), std::string::npos) << dev;
    EXPECT_NE(dev.find("\"value\":\t800"), std::string::npos) << dev;
    EXPECT_EQ(dev.find("\"dpid\":\t23"), std::string::npos) << dev;  // a dimmer has no colour
    r = biorhythm_get_reply_by_id("unknown", "m2");
    const std::string none(r);
    cJSON_free(r);
    EXPECT_NE(none.find("\"week\":\t[],\n\t\"enable\":\tfalse"), std::string::npos) << none;

    // A change through the device form keeps the target in its schedule: removing the schedule
    // removes it too, in memory as in the file.
    device_blg_infor_t plain = target(DEV_TYPE_DIMMER, 0, 1);
    plain.week = 0x01;
    updateBlgRhDevice(plain, blg_rhm_node_t{}, 0);
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 0, 1)->week, 0x01);
    delete_biorhythm_by_id("day", 0);
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 0, 1), nullptr);
    EXPECT_EQ(rows(), 0);
}

// ---- the command reader (replies go to client 0, which no broker has) ----

void command(int code, const std::string& json) {
    cJSON* root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr) << json;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    mqtt_handle_biorhythm_cmd(0, root, cJSON_IsString(m) ? m : nullptr, "m", 0, code);
    cJSON_Delete(root);
}

TEST_F(Biorhythm, CommandsReadTimesAndDataPoints) {
    // Id form: "7:05" in decimal, "24:00" refused (00:00), four hex digits also taken.
    command(42, R"({"id":"a","week":[0,6,9],"outputObj":[{"devType":"0101","channel":1,"address":3}],
        "node":[{"nodeId":1,"time":"7:05","property":[{"dpid":22,"value":800}]},
                {"nodeId":2,"time":"24:00","property":[{"dpid":22,"value":100}]},
                {"nodeId":3,"time":"1230","property":[{"dpid":23,"value":3000}]}]})");
    device_blg_rhm_t* t = find(DEV_TYPE_DIMMER, 1, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->week, 0x41);
    EXPECT_EQ(t->on_off, 1);
    ASSERT_EQ(t->node_num, 3);
    const blg_rhm_node_t* n = t->blg_rhm_node;
    EXPECT_EQ(n->hour_m * 100 + n->minute_m, 705);
    EXPECT_EQ(n->next->hour_m * 100 + n->next->minute_m, 0);
    EXPECT_EQ(n->next->next->hour_m * 100 + n->next->next->minute_m, 1848);

    // Nothing storable (dpid 20 only; an empty top-level outputObj) keeps the schedule.
    command(42, R"({"id":"a","outputObj":[{"devType":"0101","channel":1,"address":3}],
        "node":[{"nodeId":1,"time":"8:00","property":[{"dpid":20,"value":1}]}]})");
    command(44, R"({"id":"a","outputObj":[],"node":[{"nodeId":1,"time":"8:00","property":[{"dpid":22,"value":1}],
        "outputObj":[{"devType":"0101","channel":1,"address":3}]}]})");
    ASSERT_NE(find(DEV_TYPE_DIMMER, 1, 3), nullptr);
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 3)->node_num, 3);

    // Device form: two devices x three nodes; "0C1E" is 12:30; "FF3C" names no time and keeps
    // the previous node's; a short text is not read past its end.
    command(42, R"({"week":[1],"deviceObj":[{"devType":"0102","channel":0,"address":1},
        {"devType":"0101","channel":0,"address":2}],"nodeObj":[
        {"nodeId":1,"time":"0C1E","value":true,"data":[{"dpid":22,"value":500},{"dpid":23,"value":4000}]},
        {"nodeId":2,"time":"FF3C","value":true,"data":[{"dpid":22,"value":600}]},
        {"nodeId":3,"time":"1","value":false,"data":[{"dpid":23}]}]})");
    for (uint16_t a : {1, 2}) {
        device_blg_rhm_t* d = find(a == 1 ? DEV_TYPE_CCT : DEV_TYPE_DIMMER, 0, a);
        ASSERT_NE(d, nullptr) << a;
        ASSERT_EQ(d->node_num, 3);
        EXPECT_EQ(d->blg_rhm_node->hour_m * 100 + d->blg_rhm_node->minute_m, 1230);
        EXPECT_EQ(d->blg_rhm_node->next->hour_m, 12);
        EXPECT_EQ(d->blg_rhm_node->next->next->dpidCct, BLG_DPID_CCT);
        EXPECT_EQ(d->blg_rhm_node->next->next->nodeOnoff, 0);
    }
    EXPECT_EQ(rows("devType=258 or devType=257 and channel=0"), 6);

    // Device-form update of a dimmer ignores dpid 23 and changes only nodes it has.
    command(44, R"({"week":[2],"deviceObj":{"devType":"0101","channel":0,"address":2,"value":false},
        "nodeObj":[{"nodeId":1,"time":"0D00","value":true,"data":[{"dpid":23,"value":2000},{"dpid":22,"value":50}]},
                   {"nodeId":9,"time":"0E00","value":true,"data":[{"dpid":22,"value":70}]}]})");
    device_blg_rhm_t* d = find(DEV_TYPE_DIMMER, 0, 2);
    EXPECT_EQ(d->node_num, 3);
    EXPECT_EQ(d->week, 0x04);
    EXPECT_EQ(d->on_off, 0);
    EXPECT_EQ(d->blg_rhm_node->brightness, 50);
    EXPECT_EQ(d->blg_rhm_node->cctvalue, 4000);
    EXPECT_EQ(d->blg_rhm_node->hour_m, 13);
    EXPECT_EQ(rows("devType=257 and nodeId=1 and value1=50 and time=3328"), 1);
    EXPECT_EQ(rows("devType=257 and week=4"), 3);

    // Switching: writeBiorhythm without "enable" switches the id schedule off.
    command(46, R"({"id":"a"})");
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 3)->on_off, 0);
    command(46, R"({"value":true,"deviceObj":[{"devType":"0101","channel":0,"address":2}]})");
    EXPECT_EQ(d->on_off, 1);
    command(47, R"({"id":"a","node":[{"nodeId":3,"enable":false},{"enable":true}]})");
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 3)->blg_rhm_node->next->next->nodeOnoff, 0);

    // Deleting: one node by id, then the whole schedule (nodeId 0 too).
    command(43, R"({"id":"a","node":[{"nodeId":2},{"x":1}]})");
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 3)->node_num, 2);
    command(43, R"({"id":"a","node":[{"nodeId":0}]})");
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 1, 3), nullptr);
    EXPECT_EQ(rows("id='a'"), 0);
    command(43, R"({"deviceObj":[{"devType":"0101","channel":0,"address":2}],"nodeObj":[{"nodeId":1},{"nodeId":2},
        {"nodeId":3}]})");
    EXPECT_EQ(find(DEV_TYPE_DIMMER, 0, 2), nullptr);
}

TEST_F(Biorhythm, OnlyTheSwitchesWaitForABusSearch) {
    add(target(DEV_TYPE_DIMMER, 0, 4, "s"), {node(1, 6, 0, 200)});
    mqttSearchBusFlag = 1;
    command(46, R"({"id":"s","enable":false})");
    command(47, R"({"id":"s","node":[{"nodeId":1,"enable":false}]})");
    command(42, R"({"id":"s","outputObj":[{"devType":"0101","channel":0,"address":4}],
        "node":[{"nodeId":2,"time":"7:00","property":[{"dpid":22,"value":300}]}]})");
    mqttSearchBusFlag = 0;
    device_blg_rhm_t* t = find(DEV_TYPE_DIMMER, 0, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->on_off, 1);
    ASSERT_EQ(t->node_num, 1);  // replaced by the stored request
    EXPECT_EQ(t->blg_rhm_node->nodeId, 2);
    EXPECT_EQ(t->blg_rhm_node->nodeOnoff, 1);
}

TEST_F(Biorhythm, MalformedCommandsChangeNothing) {
    add(target(DEV_TYPE_DIMMER, 0, 4, "keep"), {node(1, 6, 0, 200)});
    const char* bad[] = {
        R"({"id":"keep"})",
        R"({"id":"keep","node":{}})",
        R"({"id":"keep","node":[]})",
        R"({"id":"keep","node":[1,"x",null]})",
        R"({"id":"keep","node":[{"nodeId":1,"property":[{"dpid":"22","value":5}]}],"outputObj":[{"devType":"0101"}]})",
        R"({"id":"keep","node":[{"nodeId":1,"property":[{"dpid":22,"value":5}]}],"outputObj":[{"channel":1}]})",
        R"({"id":5,"deviceObj":"x","nodeObj":7})",
        R"({"deviceObj":[1,[],{"devType":7}],"nodeObj":[{"data":[{"dpid":1e300,"value":-1e300}]}]})",
    };
    for (const char* b : bad) {
        command(42, b);
        command(44, b);
        command(45, b);
    }
    device_blg_rhm_t* t = find(DEV_TYPE_DIMMER, 0, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->node_num, 1);
    EXPECT_EQ(t->blg_rhm_node->brightness, 200);
    EXPECT_EQ(rows(), 1);
}

}  // namespace
