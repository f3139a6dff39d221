// Single-bus sensor engine: the occupancy state table event by event, the run conditions (time
// windows), the light-level step, the forward to other gateways, the run route's hold timers with
// their reports, the suspension countdown, the blink acknowledgement, and the sensor ring while a
// sensor command is in progress (fed through the registry's real event decoding).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/timer.h"
#include "dali/dali_dispatch.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "device/device_decode.h"
#include "device_support.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

using namespace devtest;

// Runs the sensor engine against a replaced clock, light reading and multicast sender, and judges
// it by the frames it sends, the reports and ring frames it produces and the fields it stores. A
// test first builds its rules in the sensor database, then feeds events through sensor_handle or
// the bus decoder. Time passes only when a test calls a route: SensorRunRoute advances holds,
// countdowns and regulation, clc_objcet_route advances blinking, and SensorCacheRouteHandl moves
// events out of the ring. The clock, light level and multicast log are shared globals, and so are
// the engine and database state, which is why SetUp and TearDown reset in a fixed order.
const char* kOwn = "001A2B3C4D5E";

// The hour is in the high byte and the minute in the low byte, so 18:48 is 0x1230 and plain
// integer comparison follows the order of the day.
int g_now = 12 << 8;  // 12:00
std::vector<std::string> g_multicast;
// SetUp restores the clock but not this value, so a test that depends on the light level has to
// set it itself.
int g_lux = 0;
// The light reading ignores which sensor is asked for, so all sensors in a test see the same
// g_lux. The table has static lifetime because the engine is handed its address.
const sensor_engine_ops_t kOps = {
    [] { return g_now; },
    [](const char*, uint16_t, uint16_t) { return g_lux; },
    [](const char* t) { g_multicast.emplace_back(t); },
};

// Only type, address and gateway serial identify the sensor here; everything else is zero except
// status. The tests pass such a key to calls and read the stored state back with copy_of, since
// the key itself does not follow it.
sensor_t key(uint16_t type, uint16_t addr) {
    sensor_t s{};
    s.devType = type;
    s.address = addr;
    s.status = 1;
    std::strcpy(reinterpret_cast<char*>(s.gwSn), kOwn);
    return s;
}
sensorDpid_t dp(uint8_t d) {
    sensorDpid_t x{};
    x.dpid = d;
    return x;
}
// The second argument tells the two uses of a time condition apart: with 2 the values are windows
// of the day, with 1 a hold length in seconds. The list must fit the value array, as the loop does
// not check it.
runCondition_t cond(uint16_t type, uint8_t d, std::initializer_list<uint32_t> v) {
    runCondition_t c{};
    c.devType = type;
    c.dpid = d;
    c.address = 1;
    std::strcpy(reinterpret_cast<char*>(c.gwSn), kOwn);
    for (uint32_t x : v) c.value[c.valueNum++] = x;
    return c;
}
// Levels are in tenths of a percent, so 800 is 80 %. The default mask sets both low property bits;
// the regulation test shows that on/off and level can then each lead to a DALI command.
outObj_t lamp(uint16_t addr, uint8_t on, uint16_t level, uint32_t mask = 0x3) {
    outObj_t o{};
    o.devType = 0x0101;
    o.address = addr;
    o.status = on;
    o.brightness = level;
    o.proDpid = mask;
    std::strcpy(reinterpret_cast<char*>(o.gwSn), kOwn);
    return o;
}
// Packs the start into the upper 16 bits and the end into the lower, each as hour and minute
// bytes: window(8, 0, 18, 48) gives 0x08001230.
uint32_t window(int h1, int m1, int h2, int m2) {
    return static_cast<uint32_t>((h1 << 8 | m1) << 16 | (h2 << 8 | m2));
}

class SensorEngine : public Fixture {
protected:
    // The database must be initialised before the lamps and rules go in. The ring and the sent
    // list are emptied last, so that whatever adding the two lamps produced is not counted as a
    // result of the test.
    void SetUp() override {
        Fixture::SetUp();
        std::strcpy(board_common_infor.boardSn, kOwn);
        sensor_db_init();
        sensor_gloable_init();
        sensor_engine_ops_set(&kOps);
        sensor_engine_reset_for_test();
        g_multicast.clear();
        g_now = 12 << 8;
        entry_system_flag = 1;
        add(0x0101, 1);
        add(0x0101, 2);
        drain_ring();
        clear_sent();
    }
    void TearDown() override {
        // Ends a sensor command that is still marked as running; otherwise the next test's events
        // would be held back in the engine's slot.
        mqtt_cmd_status_take(mqttSensorHandle, nullptr);
        entry_system_flag = 0;
        sensor_engine_ops_set(nullptr);
        sensor_engine_reset_for_test();
        sensor_init();
        sensor_db_close_for_test();
        Fixture::TearDown();
    }
    // Reading removes the frames, so a second call returns just what was written in between. An
    // empty frame ends the loop as well as an empty ring.
    static std::vector<std::string> drain_ring() {
        std::vector<std::string> out;
        uint8_t b[64];
        uint16_t n = 0;
        while (sensorFrameRead(b, &n) == FRAME_RING_OK && n) out.push_back(hex(Bytes(b, b + n)));
        return out;
    }
    // The occupancy sensor at 5: occupied switches lamp 1 on at 800, vacant gives 200 after hold1,
    // still vacant switches it off after hold2; the occupied node has an all-day window.
    sensor_t occupancy(uint32_t hold1, uint32_t hold2) {
        // The dpid decides the role: 2 is occupied, 1 vacant and 3 still vacant. hold1 therefore
        // hangs on dpid 1 and hold2 on dpid 3, next to the output each of them delays.
        const sensor_t s = key(SENSOR_TYPE_OCCUPY, 5);
        for (uint8_t d : {2, 1, 3}) insert_Sensor(s, dp(d), 0);
        insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 2, {window(0, 0, 23, 59)}), 0);
        insert_Sensor_condition(s, dp(1), cond(SENSOR_COND_TIME, 1, {hold1}), 0);
        insert_Sensor_condition(s, dp(3), cond(SENSOR_COND_TIME, 1, {hold2}), 0);
        insert_Sensor_obj(s, dp(2), lamp(1, 1, 800), 0);
        insert_Sensor_obj(s, dp(1), lamp(1, 1, 200), 0);
        insert_Sensor_obj(s, dp(3), lamp(1, 0, 0), 0);
        return s;
    }
    template <class F>
    void edit(const sensor_t& k, F f) {
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
            if (sensor_same(*s, k)) f(*s);
    }
    // The copy is shallow: its pointers still lead into the live list and should not be followed
    // after the lock is gone. An unknown key gives a sensor of all zeros, which a test expecting
    // zeros would not notice.
    sensor_t copy_of(const sensor_t& k) {
        sensor_t out{};
        edit(k, [&](sensor_t& s) { out = s; });
        return out;
    }
    // inFlag 1 marks an event heard from another gateway, and the value 0xFFFF turns an occupied
    // event into a blink request.
    int event(const sensor_t& s, uint8_t dpid, uint16_t value = 0, uint8_t inFlag = 0) {
        return sensor_handle(s, dp(dpid), value, inFlag);
    }
    // The DALI pairs sent to lamps since the last call.
    std::string controls() {
        std::string out;
        for (const Sent& f : sent())
            if (f.cmd() == 0x0603) out += f.pairs() + ";";
        clear_sent();
        return out;
    }
};

TEST_F(SensorEngine, OccupancyStateTableEventByEvent) {
    struct Row {
        const char* what;
        uint8_t state;
        // first and end are the seconds left in the two holds, the Old fields their full lengths.
        // Occupancy during a hold puts the full length back: with 100 of 300 left, first becomes
        // 300 again.
        uint32_t first, firstOld, end, endOld;
        uint8_t luxRunFlag;
        uint8_t dpid;
        uint8_t stateAfter;
        uint32_t firstAfter, endAfter;
        // 9 is a value planted before each event, so a 9 afterwards means runStatus was not
        // written. Starting a hold writes 1, and occupancy that interrupts a running hold writes
        // 0.
        uint8_t runStatusAfter;
        bool control;
    } rows[] = {
        {"idle, occupied: on", 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 9, true},
        {"idle, vacant: nothing", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, false},
        {"idle, still vacant: nothing", 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 9, false},
        {"occupied, vacant: first hold starts", 1, 0, 0, 0, 0, 0, 1, 2, 300, 0, 1, false},
        {"occupied, still vacant acts as vacant", 1, 0, 0, 0, 0, 0, 3, 2, 300, 0, 1, false},
        {"occupied again under light control: no resend", 1, 0, 0, 0, 0, 1, 2, 1, 0, 0, 9, false},
        {"first hold running, occupied: hold restored, on again", 2, 100, 300, 0, 0, 0, 2, 1, 300, 0, 0, true},
        {"first hold over, vacant: first stage reached", 2, 0, 300, 0, 0, 0, 1, 3, 0, 0, 9, false},
        {"first stage, vacant: nothing", 3, 0, 300, 0, 0, 0, 1, 3, 0, 0, 9, false},
        {"first stage, still vacant: second hold starts", 3, 0, 300, 0, 0, 0, 3, 4, 0, 120, 1, false},
        {"first stage, occupied: on", 3, 0, 300, 0, 0, 0, 2, 1, 0, 0, 9, true},
        {"second hold running, vacant: wait", 4, 0, 300, 50, 120, 0, 1, 4, 0, 50, 9, false},
        {"second hold over, vacant: second stage", 4, 0, 300, 0, 120, 0, 1, 0, 0, 0, 9, true},
        {"second hold running, occupied: holds restored, on", 4, 0, 300, 50, 120, 0, 2, 1, 300, 120, 0, true},
        {"suspension just ended without hold, occupied: idle", 5, 0, 0, 0, 0, 0, 2, 0, 0, 0, 9, false},
        {"suspension just ended with hold, vacant: stays", 5, 10, 300, 0, 0, 0, 1, 5, 10, 0, 9, false},
    };
    const sensor_t s = occupancy(300, 120);
    for (const Row& r : rows) {
        // Each row forces the complete starting state instead of reaching it by events, so rows
        // stay independent and can be reordered or added freely.
        edit(s, [&](sensor_t& x) {
            x.threeStepStatus = r.state;
            x.runTimeFirst = r.first;
            x.runTimeFirstOld = r.firstOld;
            x.runTimeEnd = r.end;
            x.runTimeEndOld = r.endOld;
            x.luxRunFlag = r.luxRunFlag;
            x.luxRunStatus = 0;
            x.runStatus = 9;
            // Clears the resend count, so that occupancies sent by earlier rows cannot use up the
            // limit for this one.
            x.occpySendFlag = 0;
            // the last occupancy came from this sensor, so its vacancy counts
            x.link_sensor_mem.devType = x.devType;
            x.link_sensor_mem.address = x.address;
            copy_sn(x.link_sensor_mem.gwSn, x.gwSn);
        });
        clear_sent();
        // The return value is 1 even where the state table does nothing, so it does not tell
        // whether a lamp was switched.
        EXPECT_EQ(event(s, r.dpid), 1) << r.what;
        const sensor_t after = copy_of(s);
        EXPECT_EQ(after.threeStepStatus, r.stateAfter) << r.what;
        EXPECT_EQ(after.runTimeFirst, r.firstAfter) << r.what;
        EXPECT_EQ(after.runTimeEnd, r.endAfter) << r.what;
        EXPECT_EQ(after.runStatus, r.runStatusAfter) << r.what;
        EXPECT_EQ(!controls().empty(), r.control) << r.what;
    }
}

TEST_F(SensorEngine, RepeatedOccupancyResendsTwiceThenStops) {
    const sensor_t s = occupancy(300, 120);
    std::vector<bool> sentEach;
    for (int i = 0; i < 5; ++i) {
        // controls() empties the sent list in every round, so each entry of sentEach belongs to
        // one event. The first switches on, the next two repeat it, and the count then stays at 3
        // and blocks the rest.
        event(s, 2);
        sentEach.push_back(!controls().empty());
    }
    EXPECT_EQ(sentEach, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(copy_of(s).occpySendFlag, 3);
}

// Both ends of a window belong to it: 18:48 still matches 8:00 to 18:48, while 18:49 does not. A
// start later than the end matches no time, so 22:00 to 6:00 fails even at 23:00; as several
// windows are tried in turn, a night is written as two.
TEST_F(SensorEngine, OccupancyOutsideItsWindowsResetsTheSensorAndControlsNothing) {
    struct Row {
        const char* what;
        std::vector<uint32_t> windows;
        int now;
        bool control;
    } rows[] = {
        {"last minute of the window", {window(8, 0, 18, 48)}, 18 << 8 | 48, true},
        {"first minute after it", {window(8, 0, 18, 48)}, 18 << 8 | 49, false},
        {"first minute of it", {window(8, 0, 18, 48)}, 8 << 8, true},
        {"over midnight never matches", {window(22, 0, 6, 0)}, 23 << 8, false},
        {"the second window", {window(6, 0, 7, 0), window(12, 0, 13, 0)}, 12 << 8 | 30, true},
        {"no window at all", {}, 12 << 8, false},
    };
    // A new address per row gives each case its own sensor, so windows and state of the previous
    // row cannot leak in.
    uint16_t addr = 10;
    for (const Row& r : rows) {
        const sensor_t s = key(SENSOR_TYPE_OCCUPY, addr++);
        insert_Sensor(s, dp(2), 0);
        runCondition_t c = cond(SENSOR_COND_TIME, 2, {});
        for (uint32_t w : r.windows) c.value[c.valueNum++] = w;
        insert_Sensor_condition(s, dp(2), c, 0);
        insert_Sensor_obj(s, dp(2), lamp(1, 1, 800), 0);
        // Starts from values that differ from the refused outcome, so the reset to SENSOR_OCCUPY
        // and runStatus 0 is seen to happen.
        edit(s, [](sensor_t& x) {
            x.threeStepStatus = SENSOR_INVALID;
            x.runStatus = 1;
        });
        g_now = r.now;
        clear_sent();
        event(s, 2);
        EXPECT_EQ(!controls().empty(), r.control) << r.what;
        const sensor_t after = copy_of(s);
        // Read these names as states and not as the last event: SENSOR_UNOCCUPY is the state after
        // switching on, SENSOR_OCCUPY the idle one in which a refused occupancy leaves the sensor.
        EXPECT_EQ(after.threeStepStatus, r.control ? SENSOR_UNOCCUPY : SENSOR_OCCUPY) << r.what;
        if (!r.control) {
            EXPECT_EQ(after.runStatus, 0) << r.what;
        }
    }
}

// The band is 300 to 500 lux and the step grows with the distance from it. At 100 lux the deficit
// is 200, which adds 50, so 400 becomes 450; at 0 lux the deficit of 400 adds 100. Going down, 600
// too much takes 250 from level 400 but only 50 from level 300, because the coarse step needs a
// level above 300.
TEST_F(SensorEngine, LightLevelStep) {
    struct Row {
        int lux, level;
        uint8_t luxFlagIn;
        int want;
        uint8_t luxFlagOut;
    } rows[] = {
        {100, 400, 0, 450, 0},   // deficit 200
        {0, 400, 0, 500, 0},     // deficit 400
        {299, 400, 0, 410, 0},   // deficit 1
        {1, 400, 0, 450, 0},     // deficit 299
        {250, 400, 0, 420, 0},   // deficit 50
        {1100, 400, 0, 150, 0},  // excess 600, above 300
        {1100, 300, 0, 250, 0},  // excess 600, at the threshold: fine ladder
        {560, 25, 0, 0, 1},      // excess 60, fine ladder below 30
        {550, 40, 0, 30, 0},     // excess 50: -10
        {505, 9, 0, 0, 1},       // excess 5, below 10
        {400, 400, 0, 400, 0},   // inside
        {100, 1000, 1, 1000, 1}, // too dark at full: unchanged, flags kept
        {600, 0, 0, 100, 0},     // too bright and off: 100
        {600, 0, 1, 0, 1},       // ... unless it went off by this loop
    };
    for (const Row& r : rows) {
        // Both flags are passed by address and may be rewritten, so they are set anew for each
        // row. The second one records that the loop itself switched the output off, which decides
        // whether an unlit output in too much light goes to 100 or stays at 0.
        uint8_t dim = 1, lux = r.luxFlagIn;
        EXPECT_EQ(sensor_pid_handle(300, 500, r.lux, r.level, &dim, &lux), r.want) << r.lux << " " << r.level;
        EXPECT_EQ(lux, r.luxFlagOut) << r.lux << " " << r.level;
    }
}

TEST_F(SensorEngine, LocalEventsAreForwardedOnceAndRelayedOnesNever) {
    sensor_t s = occupancy(300, 120);
    outObj_t far = lamp(3, 1, 500);
    std::strcpy(reinterpret_cast<char*>(far.gwSn), "00AABBCCDDEE");
    s.sendMulicastFlag = 1;
    insert_Sensor_obj(s, dp(2), far, 0);
    event(s, 2);
    ASSERT_EQ(g_multicast.size(), 1u);
    // The whole text is compared, so key order and tab layout are fixed along with the values.
    EXPECT_EQ(g_multicast[0], std::string("{\n\t\"gwSn\":\t\"") + kOwn +
                                  "\",\n\t\"cmd\":\t\"devStatus\",\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0201\",\n\t\t\t"
                                  "\"channel\":\t0,\n\t\t\t\"address\":\t5,\n\t\t\t\"property\":\t{\n\t\t\t\t\"dpid\":\t2,"
                                  "\n\t\t\t\t\"value\":\t0\n\t\t\t}\n\t\t}]\n}");
    event(s, 1, 0, 1);
    EXPECT_EQ(g_multicast.size(), 1u) << "an event from another gateway is not sent on";
    // A hand-back asks the other gateways to blink too; a request heard from one blinks this
    // gateway's outputs and goes no further.
    EXPECT_EQ(reback_sensor_clc(s), 1);
    ASSERT_EQ(g_multicast.size(), 2u);
    // 65535 is 0xFFFF, the same blink request that is fed back below as if another gateway had
    // sent it.
    EXPECT_NE(g_multicast[1].find("\"dpid\":\t2,\n\t\t\t\t\"value\":\t65535"), std::string::npos) << g_multicast[1];
    // Starts the engine over, so that the single frame below can be put down to the request heard
    // and not to the hand-back before it.
    sensor_engine_reset_for_test();
    clear_sent();
    EXPECT_EQ(event(s, 2, 0xFFFF, 1), 1);
    clc_objcet_route();
    EXPECT_EQ(sent().size(), 1u) << "lamp 1 blinks, the other gateway's lamp is not this one's";
    EXPECT_EQ(g_multicast.size(), 2u);
    // A light sensor's event controls nothing and is not forwarded.
    const sensor_t light = key(SENSOR_TYPE_LIGHT, 6);
    insert_Sensor(light, dp(3), 0);
    insert_Sensor_obj(light, dp(3), lamp(2, 1, 500), 0);
    clear_sent();
    EXPECT_EQ(event(light, 3, 300), 1);
    EXPECT_EQ(g_multicast.size(), 2u) << "a light sensor forwards nothing";
    EXPECT_TRUE(controls().empty());
}

TEST_F(SensorEngine, HoldTimersReportEachSecondAndApplyTheirStage) {
    const sensor_t s = occupancy(3, 2);
    event(s, 2);
    EXPECT_EQ(controls(), "02 F6;");  // on at 800 (arc of 80 %)
    event(s, 1);
    // Throws away the reports made so far, so that the list below begins with the first second of
    // the hold.
    reports();
    std::vector<std::string> got;
    // One pass of the run route stands for one second, and got keeps growing until it is cleared
    // between the two holds.
    auto second = [&] {
        SensorRunRoute();
        for (const Bytes& r : reports())
            if (r[0] == 0x02) got.push_back(hex(r));  // the sensor's, not its lamp's
    };
    for (int i = 0; i < 3; ++i) second();
    // Three seconds give four reports, because the last pass reports the running hold and then the
    // stage it reached. The seventh byte is the dpid: 2 while the first hold runs, 1 once it is
    // over.
    EXPECT_EQ(got, (std::vector<std::string>{"02 01 00 00 00 05 02 01 00", "02 01 00 00 00 05 02 01 00",
                                             "02 01 00 00 00 05 02 01 00", "02 01 00 00 00 05 01 01 00"}));
    EXPECT_EQ(controls(), "02 C4;") << "the first stage: 20 %";
    // Expiry applies the output but leaves the state where it was. One event is needed to move
    // from the finished hold to the first stage and another to start the second hold, as in the
    // state table.
    event(s, 3);  // first stage reached
    event(s, 3);  // second hold
    got.clear();
    for (int i = 0; i < 2; ++i) second();
    EXPECT_EQ(got, (std::vector<std::string>{"02 01 00 00 00 05 01 00 00", "02 01 00 00 00 05 01 00 00",
                                             "02 01 00 00 00 05 03 01 00"}));
    EXPECT_EQ(controls(), "02 00;") << "the second stage: off";
}

TEST_F(SensorEngine, AutoSuspensionCountsOnlyWhileVacantAndIsStoredEachTime) {
    // Holds of zero leave no time running, which is the case where the first occupancy after the
    // suspension returns the sensor to idle.
    const sensor_t s = occupancy(0, 0);
    set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 3, 3}, 0);
    // The second round shows that the countdown is loaded with 3 again after it has run out.
    for (int round = 0; round < 2; ++round) {
        event(s, 2);
        ASSERT_EQ(set_sensor_run_status(s, 500), 1);
        ASSERT_EQ(copy_of(s).runStatus, SENSOR_RUN_STATUS_SUSPEND);
        clear_sent();
        event(s, 2);  // occupied while suspended: nothing, and the countdown waits
        EXPECT_TRUE(controls().empty());
        SensorRunRoute();
        EXPECT_EQ(copy_of(s).sensor_mode.timeValueOld, 3);
        // Begins at -1, so a lookup that writes nothing cannot pass for a stored time.
        int stored = -1;
        getSensorRemainTime(s, &stored);
        EXPECT_EQ(stored, 3) << "round " << round << ": the remaining time is kept for a restart";
        // Vacancy lets the countdown go on, and three passes then take it from 3 to 0.
        event(s, 1);
        for (int i = 0; i < 3; ++i) SensorRunRoute();
        const sensor_t after = copy_of(s);
        EXPECT_EQ(after.threeStepStatus, SENSOR_MODE_WAIT_END);
        EXPECT_EQ(after.runStatus, SENSOR_RUN_STATUS_ENABLE);
        getSensorRemainTime(s, &stored);
        EXPECT_EQ(stored, 0);
        // Re-armed: the first occupancy ends the wait, the next one switches on.
        event(s, 2);
        event(s, 2);
        EXPECT_FALSE(controls().empty()) << "round " << round;
    }
}

TEST_F(SensorEngine, RegulationNeverSwitchesALitOutputOffNorChangesItsRule) {
    const sensor_t s = key(SENSOR_TYPE_LIGHT, 6);
    sensorDpid_t d = dp(3);
    d.luxValue[0] = 300;
    d.luxValue[1] = 500;
    // The sensor goes in with light control already on, while s stays the plain key used for the
    // later lookups.
    sensor_t in = s;
    in.luxRunFlag = 1;
    insert_Sensor(in, d, 0);
    insert_Sensor_obj(s, d, lamp(1, 1, 700, 0x3), 0);
    g_lux = 100;
    SensorRunRoute();
    const std::string first = controls();
    // The deficit is 300 - 100 = 200 lux, the case that adds 50 in the step test. Byte 02
    // addresses lamp 1 with a direct level, 03 the same lamp with a command.
    EXPECT_EQ(first, "02 3C 03 0A;") << "5 %, and on (never off) for the on/off bit";
    SensorRunRoute();
    EXPECT_EQ(controls(), "02 92 03 0A;") << "10 %: the loop steps from the lamp's level";
    // The rule is read inside edit because its level sits behind pointers that are only stable
    // under the lock. Had regulation written its own level there, the next occupancy rule or
    // restart would work from 700 no longer.
    edit(s, [](sensor_t& x) {
        EXPECT_EQ(x.sensorDpid->sensorGwobj->outObj->brightness, 700) << "the rule's level stays";
    });
}

TEST_F(SensorEngine, PanelHandBackBlinksTheOutputsAndRestartsTheSensor) {
    const sensor_t s = occupancy(3, 2);
    insert_Sensor_obj(s, dp(2), lamp(2, 1, 800), 0);
    EXPECT_EQ(reback_sensor_clc(s), 0);
    EXPECT_EQ(reback_sensor_clc(s), 0);  // a lamp already on the list blinks once
    std::vector<std::string> frames;
    // Each pass sends one command per lamp, so four passes give the eight frames and the fifth
    // must add none. In the pair 03 05, 03 is lamp 1 (1 << 1 | 1) and 05 recalls the maximum
    // level; 06 recalls the minimum.
    for (int i = 0; i < 5; ++i) {
        clc_objcet_route();
        for (const Sent& f : sent()) frames.push_back(hex(f.frame));
        clear_sent();
    }
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "A1 1A 06 03 00 04 00 01 03 05 D2 93 0D 13", "A1 1A 06 03 00 04 00 01 05 05 72 90 0D 13",
                          "A1 1A 06 03 00 04 00 01 03 06 D3 D3 0D 13", "A1 1A 06 03 00 04 00 01 05 06 73 D0 0D 13",
                          "A1 1A 06 03 00 04 00 01 03 05 D2 93 0D 13", "A1 1A 06 03 00 04 00 01 05 05 72 90 0D 13",
                          "A1 1A 06 03 00 04 00 01 03 06 D3 D3 0D 13", "A1 1A 06 03 00 04 00 01 05 06 73 D0 0D 13"}))
        << "MAX, MIN, MAX, MIN, then the list is empty";
    // The restart is delayed: two passes must leave the ring empty, and the third writes both
    // events at once.
    SensorRunRoute();
    SensorRunRoute();
    EXPECT_TRUE(drain_ring().empty());
    SensorRunRoute();
    // The last twelve bytes are the gateway serial in ASCII, 30 30 31 41 being "001A".
    EXPECT_EQ(drain_ring(), (std::vector<std::string>{"02 01 00 00 00 05 02 00 00 00 30 30 31 41 32 42 33 43 34 44 35 45",
                                                      "02 01 00 00 00 05 01 00 00 00 30 30 31 41 32 42 33 43 34 44 35 45"}))
        << "the sensor starts afresh: occupied, then vacant";
    sensor_t unknown = key(SENSOR_TYPE_OCCUPY, 40);
    EXPECT_EQ(reback_sensor_clc(unknown), 0);
    EXPECT_EQ(event(unknown, 2, 0xFFFF, 1), 1) << "a blink request for an unknown sensor does nothing";
    clc_objcet_route();
    EXPECT_TRUE(sent().empty());
}

// A group output blinks through its own DALI group, every gear by broadcast, or member by member
// when it has no DALI group, even when its id is the number of another group's DALI group.
TEST_F(SensorEngine, GroupOutputsBlinkThroughTheirOwnDaliGroupOrTheirMembers) {
    group_reset_for_test();
    group_gloable_init();
    // Far more gears than either group has members, so neither group covers every gear and
    // broadcast is not used.
    device_public.gearSum = 60;
    // Asks for a DALI group only from two members up, so a group with a single member is left
    // without one.
    auto make = [](int gid, std::vector<uint16_t> members) {
        localGroup_t req;
        if (members.size() >= 2) insertLocalGroup(0, gid, static_cast<uint8_t>(members.size()), &req);
        group_t g;
        g.group_id = gid;
        for (uint16_t a : members) insert_group_device(channel_group_t{}, g, g_device_t{0x0101, a, 0}, 1);
    };
    // Six groups take the DALI groups 0 to 5 in order, which gives number 5 to group 105.
    for (int i = 0; i < 6; ++i) make(100 + i, {static_cast<uint16_t>(30 + 2 * i), static_cast<uint16_t>(31 + 2 * i)});
    make(5, {20});  // no DALI group of its own, while DALI group 5 is group 105's
    // Without this clash of numbers the test would prove nothing, so it stops here if the
    // assignment differs.
    ASSERT_EQ(get_dali_group_db(0, 105), 5);
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 5);
    insert_Sensor(s, dp(2), 0);
    for (uint16_t gid : {100, 5}) {
        // For a group output the address field carries the group id.
        outObj_t o = lamp(gid, 1, 800);
        o.devType = SENSOR_OUT_GROUP;
        insert_Sensor_obj(s, dp(2), o, 0);
    }
    clear_sent();
    reback_sensor_clc(s);
    clc_objcet_route();
    std::vector<std::string> frames;
    // Keeps the first ten bytes (10 * 3 - 1 = 29 characters) and drops the checksum and trailer.
    for (const Sent& f : sent()) frames.push_back(hex(f.frame).substr(0, 29));
    // DALI group 0 is addressed by 0x81 and member 20 by 20 << 1 | 1 = 0x29. Taking id 5 for a
    // DALI group number would have given 0x8B and blinked group 105.
    EXPECT_EQ(frames, (std::vector<std::string>{"A1 1A 06 02 00 04 00 01 81 05", "A1 1A 06 03 00 04 00 01 29 05"}));
    group_reset_for_test();
}

// 600 occupancy events from the bus while a sensor command changes the rules: the registry writes
// none of them (the ring keeps its room and logs no overflow), the event already taken waits in
// the engine's slot and is handled once the command has finished, and the next ones work.
TEST_F(SensorEngine, EventsDuringASensorCommandNeitherFillTheRingNorGetLost) {
    dali_dispatch_set_sinks(uart_dali_program_sinks());
    read_device_init_flag = 1;
    gloable_device_init_finish = 1;
    // The bus event is decoded through the registry, so the sensor must exist there as a device as
    // well as in the sensor database.
    public_device_t* m = add(0x0201, 5);
    ASSERT_NE(m, nullptr);
    m->mDeviceInfor.instanceNo = 0;
    const sensor_t s = occupancy(0, 0);
    auto bus_event = [](uint8_t e2) {
        const Bytes f{0x01, 0x03, 0x00, 0x08, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, e2};
        dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3);
    };
    bus_event(0x01);  // occupied, before the command
    mqtt_cmd_status_store(mqttSensorHandle, 0, "m", 0, 0);
    SensorCacheRouteHandl();  // taken from the ring, kept while the command runs
    // Alternates the two events so that each differs from the one before. The run ends on
    // occupied, so the vacancy sent after the command is a change as well.
    for (int i = 0; i < 600; ++i) bus_event(i % 2 ? 0x01 : 0x08);
    for (int i = 0; i < 10; ++i) SensorCacheRouteHandl();
    EXPECT_TRUE(controls().empty());
    const uint8_t probe[12] = {0x02, 0x01};
    // Written before the ring is drained, since draining would make room and hide a full ring. The
    // single frame found afterwards is this probe.
    EXPECT_EQ(sensorFrameWrite(probe, sizeof probe), FRAME_RING_OK) << "the ring has room";
    EXPECT_EQ(drain_ring().size(), 1u) << "nothing else was written meanwhile";
    mqtt_cmd_status_take(mqttSensorHandle, nullptr);
    SensorCacheRouteHandl();
    EXPECT_EQ(controls(), "02 F6;") << "the kept occupancy switches the lamp on";
    bus_event(0x08);
    SensorCacheRouteHandl();
    EXPECT_EQ(copy_of(s).threeStepStatus, SENSOR_INVALID) << "the vacancy after the command is handled";
    gloable_device_init_finish = 0;
    dali_dispatch_set_sinks(nullptr);
}

}  // namespace
