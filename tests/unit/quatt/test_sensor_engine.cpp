// Sensor event engine and run route with explicit time: events go through the sensor ring, the
// one-second pass is a direct call, the wall clock, monotonic clock and light levels are the
// test's, and the output controls, relays and blink frames are captured.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "device_fixture.h"
#include "mqttServer/mqtt_report.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

using namespace devtest;

namespace {

constexpr const char* kMe = "A1B2C3D4E5F6";
constexpr const char* kPeer = "0011223344AA";
constexpr uint16_t kDimmer = 0x0101;

struct Capture {
    std::vector<sensor_action_t> acts;
    std::vector<std::string> relays;
    std::vector<std::string> frames;
    int now = 12 << 8;  // 12:00
    uint64_t mono = 5000;
    int lux = -1;
    std::vector<uint32_t> masks;  // sensor_output_hold_mask asked from inside each control
    device_infor_class probe{};
    bool probing = false;
    int held_in_control = 0;  // 1 when a control ran with the sensor mutex held, -1 when not
} cap;

const sensor_engine_ops_t kOps = {
    [] { return cap.now; },
    [] { return cap.mono; },
    [](const sensor_action_t& a) {
        cap.acts.push_back(a);
        if (cap.held_in_control == 0) cap.held_in_control = sensor_lock_held_here() ? 1 : -1;
        if (cap.probing) cap.masks.push_back(sensor_output_hold_mask(cap.probe));
    },
    [](const char*, uint16_t, uint16_t, uint8_t) { return cap.lux; },
    [](const char* t) { cap.relays.push_back(t); },
    [](const uint8_t* f, uint16_t n) {
        std::string s;
        char b[4];
        for (uint16_t i = 0; i < n; ++i) {
            snprintf(b, sizeof b, i ? " %02X" : "%02X", f[i]);
            s += b;
        }
        cap.frames.push_back(s);
        return static_cast<int>(n);
    },
};

sensor_t motion(uint16_t addr, uint16_t ch = 0, const char* sn = kMe) {
    sensor_t s{};
    snprintf(s.gwSn, sizeof s.gwSn, "%s", sn);
    s.devType = DEV_TYPE_MOTION;
    s.channel = ch;
    s.address = addr;
    s.status = 1;
    return s;
}

runCondition_t window(int sh, int sm, int eh, int em) {
    runCondition_t c{};
    c.devType = SENSOR_COND_TIME;
    c.dpid = 2;
    c.valueNum = 1;
    c.value[0] = static_cast<uint32_t>(sh << 24 | sm << 16 | eh << 8 | em);
    snprintf(c.gwSn, sizeof c.gwSn, "%s", kMe);
    return c;
}

runCondition_t hold(uint32_t seconds) {
    runCondition_t c{};
    c.devType = SENSOR_COND_TIME;
    c.dpid = 1;
    c.valueNum = 1;
    c.address = 1;
    c.value[0] = seconds;
    snprintf(c.gwSn, sizeof c.gwSn, "%s", kMe);
    return c;
}

runCondition_t lux_cond(uint16_t lo, uint16_t hi) {
    runCondition_t c{};
    c.devType = SENSOR_COND_LUX;
    c.dpid = 3;
    c.valueNum = 2;
    c.address = 9;
    c.value[0] = lo;
    c.value[1] = hi;
    snprintf(c.gwSn, sizeof c.gwSn, "%s", kMe);
    return c;
}

outObj_t out(uint16_t type, uint16_t addr, uint16_t level, uint32_t dpid = 0x3, uint16_t ch = 0) {
    outObj_t o{};
    o.devType = type;
    o.channel = ch;
    o.address = addr;
    o.status = level ? 1 : 0;
    o.brightness = level;
    o.proDpid = dpid;
    snprintf(o.gwSn, sizeof o.gwSn, "%s", kMe);
    return o;
}

void add_node(const sensor_t& s, uint8_t dpid, const std::vector<runCondition_t>& conds,
              const std::vector<outObj_t>& outs, uint16_t luxMin = 0, uint16_t luxMax = 0) {
    sensorDpid_t n{};
    n.dpid = dpid;
    n.luxValue[0] = luxMin;
    n.luxValue[1] = luxMax;
    insert_Sensor(s, n, 0);
    for (const auto& c : conds) insert_Sensor_condition(s, n, c, 0);
    for (const auto& o : outs) insert_Sensor_obj(s, n, o, 0);
}

sensor_t* live(const sensor_t& q) {
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (s->devType == q.devType && s->channel == q.channel && s->address == q.address &&
            strncmp(s->gwSn, q.gwSn, 16) == 0)
            return s;
    return nullptr;
}

// One event through the ring and one engine step.
void event(const sensor_t& s, uint8_t dpid, uint16_t value = 0, uint8_t inFlag = 0) {
    uint8_t f[64] = {};
    f[0] = static_cast<uint8_t>(s.devType >> 8);
    f[1] = static_cast<uint8_t>(s.devType);
    f[3] = static_cast<uint8_t>(s.channel);
    f[4] = static_cast<uint8_t>(s.address);
    f[5] = s.instanceNo;
    f[6] = dpid;
    f[7] = static_cast<uint8_t>(value >> 8);
    f[8] = static_cast<uint8_t>(value);
    f[9] = inFlag;
    size_t n = strlen(s.gwSn);
    memcpy(f + 10, s.gwSn, n);
    ASSERT_EQ(sensorFrameWrite(f, static_cast<uint16_t>(10 + n)), FRAME_RING_OK);
    SensorCacheRouteHandl();
}

void passes(int n) {
    for (int i = 0; i < n; ++i) SensorRunRoute();
}

// "type/addr level origin" of each captured control, without the closing calls (mask 0).
std::vector<std::string> driven() {
    std::vector<std::string> v;
    for (const auto& a : cap.acts) {
        if (a.dpid == 0 && a.devType != SENSOR_OUT_SCENE) continue;
        v.push_back(std::to_string(a.devType) + "/" + std::to_string(a.address) + " " +
                    std::to_string(a.block[1] << 8 | a.block[2]) + " o" + std::to_string(a.origin));
    }
    cap.acts.clear();
    return v;
}

using V = std::vector<std::string>;

class SensorEngine : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kMe);
        start_device_side();
        sensor_init();
        sensor_strategy_clear();
        sensor_device_db_init();
        sensor_frame_init();
        cap = Capture{};
        sensor_engine_ops_set(&kOps);
        mqtt_cmd_status.mqttSensorHandle = 0;
        mqttSearchBusFlag = 0;
    }
    void TearDown() override {
        sensor_engine_ops_set(nullptr);
        sensor_init();
        db_close_file("/DALI/sensor.db");
        DeviceSide::TearDown();
    }
    // A motion sensor at address 1: occupancy puts device 5 to 800, vacancy (first hold time
    // first_s) dims it to 100, still vacant (second hold time end_s) switches it off.
    sensor_t three_step(uint32_t first_s, uint32_t end_s) {
        sensor_t s = motion(1);
        add_node(s, 2, {window(0, 0, 23, 59)}, {out(kDimmer, 5, 800)});
        add_node(s, 1, {hold(first_s)}, {out(kDimmer, 5, 100)});
        add_node(s, 3, {hold(end_s)}, {out(kDimmer, 5, 0)});
        return s;
    }
};

TEST(SensorPid, RegulationStepTable) {
    struct Case {
        int lo, hi, lux, level;
        uint8_t luxFlag;
        int want;
        uint8_t wantLuxFlag;
    } cases[] = {
        {600, 800, 0, 400, 0, 600, 0},    {300, 500, 0, 400, 0, 450, 0},    {300, 500, 0, 1000, 1, 1000, 1},
        {300, 500, 100, 400, 1, 430, 0},  {300, 500, 290, 400, 0, 410, 0},  {300, 500, 300, 400, 0, 400, 0},
        {300, 500, 500, 400, 1, 400, 1},  {300, 500, 1100, 350, 0, 100, 0}, {300, 500, 1100, 250, 0, 200, 0},
        {300, 500, 1100, 60, 0, 40, 0},   {300, 500, 1100, 30, 0, 20, 0},   {300, 500, 1100, 25, 0, 0, 1},
        {300, 500, 1100, 0, 1, 0, 1},     {300, 500, 1100, 0, 0, 100, 0},   {300, 500, 540, 9, 0, 0, 1},
        {300, 500, 620, 120, 0, 70, 0},   {300, 500, 720, 90, 0, 70, 0},
    };
    for (const Case& c : cases) {
        uint8_t dim = 1, flag = c.luxFlag;
        EXPECT_EQ(sensor_pid_handle(c.lo, c.hi, c.lux, c.level, &dim, &flag), c.want)
            << c.lo << ".." << c.hi << " lux " << c.lux << " level " << c.level;
        EXPECT_EQ(flag, c.wantLuxFlag) << c.lux << " " << c.level;
    }
}

TEST_F(SensorEngine, ThreeStepOccupancyWithHoldTimers) {
    sensor_t s = three_step(60, 30);
    event(s, 2);
    EXPECT_EQ(driven(), (V{"257/5 800 o2"}));
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_UNOCCUPY);
    event(s, 1);  // vacant: the first hold time runs, nothing yet
    EXPECT_EQ(driven(), V{});
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_UNOCCUPY_WAIT);
    passes(59);
    EXPECT_EQ(driven(), V{});
    passes(1);  // the 60th pass drives the vacancy outputs with the sensor-end origin
    EXPECT_EQ(driven(), (V{"257/5 100 o11"}));
    event(s, 1);  // the repeated vacancy after the timer fired only moves the state on
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_INVALID);
    event(s, 3);  // still vacant: the second hold time
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_INVALID_WAIT);
    passes(29);
    EXPECT_EQ(driven(), V{});
    passes(1);
    EXPECT_EQ(driven(), (V{"257/5 0 o11"}));
    event(s, 2);  // occupied again
    EXPECT_EQ(driven(), (V{"257/5 800 o2"}));
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_UNOCCUPY);
}

TEST_F(SensorEngine, VacancyWithoutHoldTimeAndOccupancyDuringTheHold) {
    sensor_t s = three_step(0, 0);
    event(s, 2);
    event(s, 3);  // still vacant counts as vacant while occupied
    EXPECT_EQ(driven(), (V{"257/5 800 o2", "257/5 100 o11"}));
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_INVALID);
    event(s, 3);
    EXPECT_EQ(driven(), (V{"257/5 0 o11"}));

    sensor_t t = motion(2);
    add_node(t, 2, {}, {out(kDimmer, 6, 700)});
    add_node(t, 1, {hold(10)}, {out(kDimmer, 6, 50)});
    event(t, 2);
    event(t, 1);
    passes(5);
    event(t, 2);  // back before the hold ran out: the timer stops, the lights stay
    EXPECT_EQ(driven(), (V{"257/6 700 o2", "257/6 700 o2"}));
    passes(20);
    EXPECT_EQ(driven(), V{});
}

TEST_F(SensorEngine, TimeWindowsAndRepeatedOccupancy) {
    struct Case {
        int now;
        runCondition_t cond;
        bool on;
    } cases[] = {
        {7 << 8 | 30, window(7, 30, 18, 0), true},  {18 << 8, window(7, 30, 18, 0), true},
        {7 << 8 | 29, window(7, 30, 18, 0), false}, {23 << 8, window(22, 0, 6, 0), false},
        {2 << 8, window(22, 0, 6, 0), false},
    };
    uint16_t addr = 10;
    for (const Case& c : cases) {
        sensor_t s = motion(addr);
        add_node(s, 2, {c.cond}, {out(kDimmer, addr, 900)});
        live(s)->occpySendFlag = 2;
        cap.now = c.now;
        event(s, 2);
        EXPECT_EQ(driven().size(), c.on ? 1u : 0u) << std::hex << c.now;
        if (!c.on) {
            EXPECT_EQ(live(s)->threeStepStatus, 0);
            EXPECT_EQ(live(s)->occpySendFlag, 0);
            EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_IDLE);
        }
        ++addr;
    }
    runCondition_t none = window(0, 0, 23, 59);
    none.valueNum = 0;
    sensor_t z = motion(20);
    add_node(z, 2, {none}, {out(kDimmer, 20, 900)});
    event(z, 2);
    EXPECT_EQ(driven(), V{});

    // Repeated occupancy drives the outputs twice more, then no more; dpid 0 changes nothing.
    cap.now = 12 << 8;
    sensor_t r = motion(21);
    add_node(r, 2, {}, {out(kDimmer, 21, 900)});
    for (int i = 0; i < 4; ++i) event(r, 2);
    EXPECT_EQ(driven().size(), 3u);
    event(r, 0);
    EXPECT_EQ(driven(), V{});
}

TEST_F(SensorEngine, LinkedSensorsAndTheLastOccupant) {
    sensor_t a = motion(1);
    add_node(a, 2, {}, {out(kDimmer, 5, 800)});
    add_node(a, 1, {}, {out(kDimmer, 5, 0)});
    link_sensor_t b{};
    b.devType = DEV_TYPE_MOTION;
    b.address = 2;
    b.status = 1;
    snprintf(b.gwSn, sizeof b.gwSn, "%s", kMe);
    ASSERT_EQ(insert_sensor_link(a, b, 0), 0);
    sensor_t bs = motion(2);
    event(a, 2);
    event(bs, 2);  // B takes over as the last occupant (a repeated occupancy)
    event(a, 1);   // A's vacancy is no longer acted on
    EXPECT_EQ(driven(), (V{"257/5 800 o2", "257/5 800 o2"}));
    event(bs, 1);
    EXPECT_EQ(driven(), (V{"257/5 0 o11"}));
}

TEST_F(SensorEngine, RelayToPeersAndRelayedEvents) {
    sensor_t s = motion(1);
    add_node(s, 2, {}, {out(kDimmer, 5, 800)});
    outObj_t remote = out(kDimmer, 7, 800);
    snprintf(remote.gwSn, sizeof remote.gwSn, "%s", kPeer);
    sensor_t flagged = s;
    flagged.sendMulicastFlag = 1;
    sensorDpid_t n{};
    n.dpid = 2;
    insert_Sensor_obj(flagged, n, remote, 0);
    live(s)->sensor_mode = sensor_mode_t{SENSOR_MODE_AUTO, 60, 40};
    live(s)->runStatus = SENSOR_RUN_STATUS_SUSPEND;
    // Suspended: nothing driven, still relayed with the mode; the occupancy restarts the hold.
    event(s, 2, 7);
    s.instanceNo = 2;
    event(s, 2);  // another instance of the device: no mode of its own
    EXPECT_EQ(driven(), V{});
    ASSERT_EQ(cap.relays.size(), 2u);
    auto compact = [](const std::string& text) {
        cjson_ptr j(cJSON_Parse(text.c_str()));
        char* t = cJSON_PrintUnformatted(j.get());
        std::string r = t ? t : "<bad json>";
        cJSON_free(t);
        return r;
    };
    EXPECT_EQ(compact(cap.relays[0]),
              R"({"gwSn":"A1B2C3D4E5F6","cmd":"devStatus","data":[{"devType":"0201","channel":0,"address":1,)"
              R"("sensorMode":{"type":"auto","timeValue":60,"holdSeconds":60,"manualDelay":false},)"
              R"("property":{"dpid":2,"value":7}}]})");
    EXPECT_EQ(compact(cap.relays[1]),
              R"({"gwSn":"A1B2C3D4E5F6","cmd":"devStatus","data":[{"devType":"020102","channel":0,"address":1,)"
              R"("property":{"dpid":2,"value":0}}]})");

    // A peer's relayed event is never relayed again; one naming this gateway is refused.
    cap.relays.clear();
    live(s)->runStatus = SENSOR_RUN_STATUS_ENABLE;
    s.instanceNo = 0;
    event(s, 2, 0, 1);
    EXPECT_EQ(driven(), V{});
    sensor_t p = motion(3, 0, kPeer);
    add_node(p, 2, {}, {out(kDimmer, 8, 600)});
    ASSERT_EQ(sensor_peer_event(kPeer, DEV_TYPE_MOTION, 0, 0, 3, 2, 0), 1);
    EXPECT_EQ(sensor_peer_event(kMe, DEV_TYPE_MOTION, 0, 0, 1, 2, 0), 0);
    SensorCacheRouteHandl();
    EXPECT_EQ(driven(), (V{"257/8 600 o2"}));
    EXPECT_TRUE(cap.relays.empty());
}

TEST_F(SensorEngine, HeldWhileConfiguredDroppedDuringASearch) {
    sensor_t s = motion(1);
    add_node(s, 2, {}, {out(kDimmer, 5, 800)});
    add_node(s, 1, {}, {out(kDimmer, 5, 0)});
    mqtt_cmd_status.mqttSensorHandle = 1;
    event(s, 2);
    event(s, 1);  // not read: the held frame comes first
    EXPECT_EQ(driven(), V{});
    mqtt_cmd_status.mqttSensorHandle = 0;
    SensorCacheRouteHandl();
    EXPECT_EQ(driven(), (V{"257/5 800 o2"}));
    SensorCacheRouteHandl();
    EXPECT_EQ(driven(), (V{"257/5 0 o11"}));
    mqttSearchBusFlag = 1;
    event(s, 2);  // read and lost
    mqttSearchBusFlag = 0;
    SensorCacheRouteHandl();
    EXPECT_EQ(driven(), V{});
}

TEST_F(SensorEngine, ModeCountdowns) {
    sensor_t s = motion(1);
    add_node(s, 2, {}, {out(kDimmer, 5, 800)});
    ASSERT_EQ(set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 5, 5}, 0), 0);
    live(s)->runStatus = SENSOR_RUN_STATUS_SUSPEND;
    live(s)->link_sensor_mem.dpid = 2;  // someone present: the countdown waits
    passes(3);
    EXPECT_EQ(live(s)->sensor_mode.timeValueOld, 5);
    int stored = -1;
    getSensorRemainTime(*live(s), &stored);
    EXPECT_EQ(stored, 5);
    live(s)->link_sensor_mem.dpid = 1;
    passes(4);
    EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    passes(1);
    EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_ENABLE);
    getSensorRemainTime(*live(s), &stored);
    EXPECT_EQ(stored, 0);
    event(s, 2);
    EXPECT_EQ(driven(), (V{"257/5 800 o2"}));

    // A manual delay that has run out turns into manual and is handled in the same pass.
    live(s)->sensor_mode = sensor_mode_t{SENOSR_MODE_MANUAL_DELAY, 30, 0};
    passes(1);
    EXPECT_EQ(live(s)->sensor_mode.type, SENSOR_MODE_MANUAL);
}

TEST_F(SensorEngine, ManualControlSuspendsAndTheSuspensionEnds) {
    sensor_t s = motion(1);
    add_node(s, 2, {}, {out(kDimmer, 5, 800)});
    set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 3, 3}, 0);
    device_infor_class d{};
    d.mDevType = kDimmer;
    d.mDevAddr = 5;
    add_sensor_output_strategy(d, 300);
    set_sensor_strategy();
    EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    event(s, 2);
    EXPECT_EQ(driven(), V{});
    passes(3);  // someone is present: the suspension waits
    EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    event(s, 1);
    passes(3);
    EXPECT_EQ(live(s)->runStatus, SENSOR_RUN_STATUS_ENABLE);
    event(s, 2);
    EXPECT_EQ(driven(), (V{"257/5 800 o2"}));
}

TEST_F(SensorEngine, BindingStrategiesOfTwoInstancesAreBothApplied) {
    // Two instances of one input device, each an auto sensor, each controlled through its binding.
    for (uint8_t inst : {1, 2}) {
        sensor_t s = motion(7);
        s.instanceNo = inst;
        add_node(s, 2, {}, {out(kDimmer, 5, 800)});
        set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 30, 30}, 0);
        sensor_strategy_t st{};
        st.devType = DEV_TYPE_MOTION;
        st.address = 7;
        st.instanceNo = inst;
        st.brightness = 500;
        snprintf(st.gwSn, sizeof st.gwSn, "%s", kMe);
        add_sensor_strategy_data(st);
    }
    set_sensor_strategy();
    set_sensor_strategy();
    int suspended = 0;
    for (const sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (s->address == 7 && s->runStatus == SENSOR_RUN_STATUS_SUSPEND) ++suspended;
    EXPECT_EQ(suspended, 2);
}

TEST_F(SensorEngine, ConstantLightRegulationStaysBounded) {
    // Occupancy with light limits 300..500: bright enough drives nothing; too dark regulates
    // the output (ONOFF in its mask) towards the limits on each pass.
    insert_bus_device_public(gear(kDimmer, 0, 5), device_parame_t{}, device_data_class{}, 2);
    auto set_level = [](int v) { find(0, kDimmer, 5)->mDeviceIotData.brightValue = static_cast<uint16_t>(v); };
    sensor_t s = motion(1);
    add_node(s, 2, {lux_cond(300, 500)}, {out(kDimmer, 5, 800, 0x3)});
    cap.lux = 400;
    event(s, 2);
    EXPECT_EQ(driven(), V{});
    EXPECT_EQ(live(s)->threeStepStatus, SENSOR_UNOCCUPY);

    set_sensor_init();
    cap.lux = 0;  // deficit 300
    set_level(400);
    event(s, 2);
    ASSERT_EQ(cap.acts.size(), 2u);
    EXPECT_EQ(cap.acts[0].dpid, 0x3u);
    EXPECT_EQ(cap.acts[0].block[0], 1);  // on: never an off with a level
    EXPECT_EQ(driven(), (V{"257/5 450 o2"}));

    // The golden table of passes: measured light, level read back, level sent.
    struct Pass {
        int lux, level;
        const char* sent;
    } table[] = {
        {250, 450, "257/5 460 o2"},  // too dark: up
        {-1, 460, nullptr},          // no reading: nothing on an old value
        {900, 460, "257/5 310 o2"},  // too bright by 400: down 150
        {1200, 40, "257/5 30 o2"},   // down in smaller steps near the bottom
        {1200, 30, "257/5 20 o2"},
        {1200, 20, "257/5 0 o2"},
        {1200, 0, nullptr},  // at the limit and already sent
    };
    live(s)->luxColourSettleState = 3;
    for (const Pass& p : table) {
        cap.lux = p.lux;
        set_level(p.level);
        passes(1);
        std::vector<std::string> got;
        for (const auto& a : cap.acts)
            if (a.dpid & 0x2) got.push_back(std::to_string(a.devType) + "/" + std::to_string(a.address) + " " +
                                            std::to_string(a.block[1] << 8 | a.block[2]) + " o" + std::to_string(a.origin));
        for (const auto& a : cap.acts) EXPECT_EQ(a.block[0], (a.block[1] << 8 | a.block[2]) != 0) << p.lux;
        cap.acts.clear();
        EXPECT_EQ(got, p.sent ? V{p.sent} : V{}) << "lux " << p.lux << " level " << p.level;
        EXPECT_LE(live(s)->sensorDpid->sensorGwobj->outObj->brightness, 1000);
    }
    cap.lux = 400;  // within the limits: the regulation ends
    passes(1);
    EXPECT_EQ(live(s)->luxRunStatus, 0);
}

TEST_F(SensorEngine, LightSensorRegulatesItsOwnOutputs) {
    insert_bus_device_public(gear(kDimmer, 0, 5), device_parame_t{}, device_data_class{}, 2);
    sensor_t s = motion(3);
    s.devType = DEV_TYPE_ILLUMINANCE;
    add_node(s, 3, {window(8, 0, 18, 0)}, {out(kDimmer, 5, 0, 0x3)}, 300, 500);
    live(s)->luxRunFlag = 1;
    cap.now = 7 << 8;  // outside its window the light event arms nothing
    event(s, 3, 50);
    EXPECT_EQ(live(s)->luxRunStatus, 0);
    cap.now = 9 << 8;
    event(s, 3, 50);
    EXPECT_EQ(live(s)->luxRunStatus, 1);
    EXPECT_EQ(driven(), V{});  // the event itself drives nothing
    struct Pass {
        int lux, level;
        const char* sent;
    } table[] = {
        {290, 502, "257/5 512 o2"},  // a level whose low byte is 0 is still on
        {0, 400, "257/5 450 o2"},    // deficit 300
        {-1, 450, nullptr},         // no reading
        {0, 960, "257/5 1000 o2"},  // bounded at full level
        {0, 1000, nullptr},         // at the limit: not sent again
    };
    for (const Pass& p : table) {
        cap.lux = p.lux;
        find(0, kDimmer, 5)->mDeviceIotData.brightValue = static_cast<uint16_t>(p.level);
        passes(1);
        for (const auto& a : cap.acts) EXPECT_EQ(a.block[0], 1) << p.level;  // ONOFF in the mask stays on
        std::vector<std::string> got;
        for (const auto& a : cap.acts)
            if (a.dpid & 0x2) got.push_back("257/" + std::to_string(a.address) + " " +
                                            std::to_string(a.block[1] << 8 | a.block[2]) + " o" + std::to_string(a.origin));
        cap.acts.clear();
        EXPECT_EQ(got, p.sent ? V{p.sent} : V{}) << "lux " << p.lux << " level " << p.level;
    }
}

TEST_F(SensorEngine, ColourIsResentBeforeDimming) {
    sensor_t s = motion(1);
    add_node(s, 2, {lux_cond(300, 500)}, {out(kDimmer, 5, 800, 0xB)});
    cap.lux = 0;
    event(s, 2);
    cap.acts.clear();
    EXPECT_EQ(live(s)->luxColourSettleState, 1);
    passes(1);  // the colour goes out alone
    ASSERT_EQ(cap.acts.size(), 1u);
    EXPECT_EQ(cap.acts[0].dpid, 0x8u);
    cap.acts.clear();
    cap.mono += 1999;
    passes(1);
    EXPECT_TRUE(cap.acts.empty());
    cap.mono += 1;
    passes(1);
    EXPECT_FALSE(cap.acts.empty());
    EXPECT_EQ(live(s)->luxColourSettleState, 3);
}

TEST_F(SensorEngine, BlinkAcknowledgementFramesAndReplay) {
    // A device, a scene (nothing to flash), every gear of the channel and a group that is not
    // on the channel (no frame).
    sensor_t s = motion(4, 1);
    add_node(s, 2, {}, {out(kDimmer, 5, 800, 0x3, 1), out(0x0501, 2, 0, 0, 1), out(0x0401, 0xFFFF, 500, 0x3, 1),
                        out(0x0401, 20, 500, 0x3, 1)});
    EXPECT_EQ(reback_sensor_clc(DEV_TYPE_MOTION, 1, 4, kMe), 0);
    EXPECT_EQ(reback_sensor_clc(DEV_TYPE_MOTION, 1, 9, kMe), 0);
    for (int i = 0; i < 5; ++i) clc_objcet_route();
    const std::string max5 = "A3 3A 1F 02 00 04 00 01 0B 05 B4 45 0D 13", min5 = "A3 3A 1F 02 00 04 00 01 0B 06 B5 05 0D 13";
    const std::string maxAll = "A3 3A 1F 02 00 04 00 01 FF 05 74 03 0D 13", minAll = "A3 3A 1F 02 00 04 00 01 FF 06 75 43 0D 13";
    EXPECT_EQ(cap.frames, (V{max5, maxAll, min5, minAll, max5, maxAll, min5, minAll}));
    // The third pass after the request replays occupied and vacant through the ring.
    passes(2);
    uint8_t f[64];
    uint16_t n = 0;
    EXPECT_NE(sensorFrameRead(f, &n), FRAME_RING_OK);
    passes(1);
    ASSERT_EQ(sensorFrameRead(f, &n), FRAME_RING_OK);
    EXPECT_EQ(f[6], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 10), n - 10), kMe);
    ASSERT_EQ(sensorFrameRead(f, &n), FRAME_RING_OK);
    EXPECT_EQ(f[6], 1);
    EXPECT_EQ(live(s)->rebackClcFlag, 0);

    // A peer relays the request for its sensor: this gateway flashes its own outputs of it, and
    // the acknowledgement ends only once the flashes are over, replaying the peer's sensor.
    sensor_t p = motion(6, 1, kPeer);
    add_node(p, 2, {}, {out(kDimmer, 9, 800, 0x3, 1)});
    cap.frames.clear();
    ASSERT_EQ(sensor_peer_event(kPeer, DEV_TYPE_MOTION, 0, 1, 6, 2, 0xFFFF), 1);
    SensorCacheRouteHandl();
    EXPECT_EQ(driven(), V{});
    passes(4);
    EXPECT_NE(sensorFrameRead(f, &n), FRAME_RING_OK);  // still flashing
    for (int i = 0; i < 4; ++i) clc_objcet_route();
    ASSERT_EQ(cap.frames.size(), 4u);
    EXPECT_EQ(cap.frames[0].substr(0, 29), "A3 3A 1F 02 00 04 00 01 13 05");
    EXPECT_EQ(cap.frames[3].substr(0, 29), "A3 3A 1F 02 00 04 00 01 13 06");
    passes(1);
    ASSERT_EQ(sensorFrameRead(f, &n), FRAME_RING_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 10), n - 10), kPeer);
    EXPECT_EQ(f[9], 1);  // still a relayed event: not relayed again
}

TEST_F(SensorEngine, ControlsNeverRunWithTheSensorMutexHeld) {
    // Every control the engine and route make asks the hold mask, as the circadian and one-click
    // paths do. Run on the engine's own thread, each must get the real mask, never "busy".
    sensor_t s = three_step(1, 1);
    cap.probe.mDevType = kDimmer;
    cap.probe.mDevAddr = 5;
    cap.probing = true;
    event(s, 2);
    event(s, 1);
    passes(1);
    ASSERT_FALSE(cap.masks.empty());
    for (uint32_t m : cap.masks) EXPECT_EQ(m, 0x3u);
    EXPECT_EQ(cap.held_in_control, -1);
    // Asked while this thread holds the sensor mutex, the mask is read without locking again.
    {
        sensor_lock lk;
        EXPECT_TRUE(sensor_lock_held_here());
        EXPECT_EQ(sensor_output_hold_mask(cap.probe), 0x3u);
        EXPECT_FALSE(sensor_lock(sensor_lock::try_once).owns());  // a second try on this thread is busy
        // Another thread sees the mutex busy.
        EXPECT_EQ(std::async(std::launch::async, [] { return sensor_output_hold_mask(cap.probe); }).get(),
                  0xFFFFFFFFu);
    }
    EXPECT_FALSE(sensor_lock_held_here());
}

}  // namespace
