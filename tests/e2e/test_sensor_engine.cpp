// The sensor engine end to end: the real ORVANTIK-QUATT searches a simulated bus with gear and a
// DALI-2 occupancy sensor; a Paho client makes the sensor drive a group; occupancy events from
// the simulated sensor switch the group on, a vacancy runs the hold time (the run route's second
// shortened by the timer-pass knob) and dims the group to its absent level; a manual group
// control suspends the auto-mode sensor until its suspension has run out; the mode set over MQTT
// is back after a restart, and the restarted sensor still reacts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Channel 0 as in the lighting fixture plus an occupancy sensor (one instance).
const char* kSensorBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"instances":[3]}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

// Occupancy bits of the sensor's event: movement, and vacant.
constexpr uint8_t kOccupied = 0x01, kVacant = 0x08;

class SensorEngineE2E : public LightingE2E {
protected:
    const char* buses() const override { return kSensorBuses; }
    // A run-route second of 1 ms passes x 100 = 0.1 s: hold times run ten times faster.
    SensorEngineE2E() { gw_env["ORVANTIK_TEST_TIMER_PASS_US"] = "1000"; }
    std::string wait_for(const std::string& part, std::chrono::milliseconds t = 20s) {
        return client.next_matching(e2e::holding(part), static_cast<int>(t.count()));
    }
    uint8_t sensor_address() {
        uint8_t a = 0xFF;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            if (!b.inputs.empty()) a = b.inputs[0].short_addr;
        });
        return a;
    }
    void motion(uint8_t bits) { sim->send_input_event(0, addr, 0, 3, 0x00, bits); }
    bool level_is(uint8_t want, std::chrono::milliseconds t = 10s) {
        return e2e::wait_until([&] { return level(0, 0) == want && level(0, 1) == want; }, t);
    }
    std::string db() { return root.path("/DALI/sensor.db"); }
    int remaining() {
        return query_int(db(), "select timeValue from tb_sensor_mode_Remainingtime where address=" +
                                   std::to_string(addr));
    }
    // Search, the group of gear 0 and 1, and the sensor: occupancy inside an all-day window turns
    // the group on at 80 %, a vacancy with hold time 3 s (or hold) dims it to 10 %.
    void configure(const std::string& mode, const std::string& hold = "00:00:03") {
        ASSERT_TRUE(client.publish(R"({"cmd":"searchDev","msgId":"s-1","searchFlag":"busDevice","channel":[0]})"));
        ASSERT_FALSE(wait_for("\"searchStatus\":\t1", 60s).empty()) << transcript();
        addr = sensor_address();
        ASSERT_LT(addr, 64);
        ASSERT_TRUE(client.publish(R"({"cmd":"addGroup","msgId":"g-1","channel":0,"groupId":300,"name":"Hall",
            "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"));
        ASSERT_FALSE(wait_for("addGroupRes").empty());
        const std::string id = R"("gwSn":"001A2B3C4D5E","devType":"0201","channel":0,"address":)" + std::to_string(addr);
        ASSERT_TRUE(client.publish(R"({"cmd":"addSensorObj","msgId":"a-1",)" + id + R"(,
            "data":{"dpid":2,"luxRange":[0,0],
              "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["00:00-23:59"]}],
              "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"001A2B3C4D5E",
                            "property":[{"dpid":20,"value":true},{"dpid":22,"value":800}]}]},
            "mode":)" + mode + "}"));
        ASSERT_FALSE(wait_for("addSensorObjRes").empty());
        ASSERT_TRUE(client.publish(R"({"cmd":"addSensorObj","msgId":"a-2",)" + id + R"(,
            "data":{"dpid":1,"luxRange":[0,0],
              "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":1,"value":[")" + hold + R"("]}],
              "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"001A2B3C4D5E",
                            "property":[{"dpid":20,"value":true},{"dpid":22,"value":100}]}]}})"));
        ASSERT_FALSE(wait_for("addSensorObjRes").empty());
    }
    uint8_t addr = 0xFF;
};

TEST_F(SensorEngineE2E, OccupancySwitchesTheGroupOnAndTheHoldTimeDimsIt) {
    configure(R"({"type":"ordinary","timeValue":0})", "00:00:30");  // 30 s: 3 s here
    ASSERT_EQ(level(0, 0), 0);
    motion(kOccupied);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0 && level(0, 1) == level(0, 0); }, 10s)) << transcript();
    const uint8_t on = level(0, 0);
    EXPECT_EQ(level(0, 2), 0);  // not in the group
    motion(kVacant);
    // The group keeps its level while the hold runs (a slow gateway only makes the hold longer),
    // then dims.
    EXPECT_FALSE(e2e::wait_until([&] { return level(0, 0) != on || level(0, 1) != on; }, 1500ms)) << transcript();
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0 && level(0, 0) < on; }, 20s)) << transcript();
    EXPECT_EQ(level(0, 1), level(0, 0));
    // Back again: the occupancy level.
    motion(kOccupied);
    EXPECT_TRUE(level_is(on)) << transcript();
}

TEST_F(SensorEngineE2E, ManualControlSuspendsTheSensorUntilItsTimeHasRunOut) {
    configure(R"({"type":"auto","timeValue":100})");
    ASSERT_TRUE(e2e::wait_until([&] { return query_int(db(), "select count(*) from tb_sensor_mode_time") == 1; }, 5s));
    motion(kOccupied);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0; }, 10s)) << transcript();
    const uint8_t on = level(0, 0);
    motion(kVacant);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0 && level(0, 0) < on; }, 15s));

    // A manual switch-off of the group suspends the auto sensor for its 100 s (10 s here).
    ASSERT_TRUE(client.publish(
        R"({"cmd":"writeGroup","msgId":"off","channel":0,"groupId":300,"data":[{"dpid":20,"value":false}]})"));
    ASSERT_TRUE(level_is(0)) << transcript();
    ASSERT_TRUE(e2e::wait_until([&] { return remaining() > 0; }, 10s)) << remaining();
    // Occupancy while suspended is not acted on; the vacancy lets the suspension count down.
    motion(kOccupied);
    motion(kVacant);
    ASSERT_TRUE(e2e::wait_until([&] { return remaining() == 0; }, 20s)) << remaining();
    EXPECT_EQ(level(0, 0), 0);
    // Re-armed: occupancy switches the group on again.
    motion(kOccupied);
    EXPECT_TRUE(level_is(on)) << transcript();
}

TEST_F(SensorEngineE2E, ModeSetOverMqttIsBackAfterARestart) {
    configure(R"({"type":"manual","timeValue":120})");
    const std::string read = R"({"cmd":"readSensor","msgId":"r-1","gwSn":"001A2B3C4D5E","devType":"0201",
        "channel":0,"address":)" + std::to_string(addr) + R"(,"dpid":2})";
    ASSERT_TRUE(client.publish(read));
    std::string before = wait_for("readSensorRes");
    ASSERT_NE(before.find("\"type\":\t\"manual\""), std::string::npos) << before;
    ASSERT_NE(before.find("\"timeValue\":\t120"), std::string::npos) << before;
    restart_gateway();
    ASSERT_TRUE(client.publish(read));
    EXPECT_EQ(wait_for("readSensorRes"), before);
    // The restarted sensor is not suspended by its stored time value: occupancy still works. The
    // gateway takes events only once its start-up reads are over, so the sensor repeats itself.
    bool on = false;
    for (int i = 0; i < 20 && !on; ++i) {
        motion(kOccupied);
        on = e2e::wait_until([&] { return level(0, 0) > 0; }, 1s);
    }
    EXPECT_TRUE(on) << transcript();
}

// The same bus with a light instance beside the occupancy one.
const char* kLightBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"instances":[3,4]}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

class ConstantLightE2E : public SensorEngineE2E {
protected:
    const char* buses() const override { return kLightBuses; }
    void light(uint16_t lux) {
        sim->send_input_event(0, addr, 1, 4, static_cast<uint8_t>(lux >> 8), static_cast<uint8_t>(lux));
    }
    // The direct levels sent to DALI group 0 (the group's) since the transcript was cleared.
    std::vector<int> group_levels() {
        const std::string dapc = "A3 3A 1F 02 00 04 00 00 80 ";
        std::vector<int> v;
        for (auto& f : sent())
            if (f.rfind(dapc, 0) == 0 && f.size() == dapc.size() + 2) v.push_back(std::stoi(f.substr(dapc.size()), nullptr, 16));
        return v;
    }
    static bool monotone(const std::vector<int>& v, bool up) {
        for (size_t i = 1; i < v.size(); ++i)
            if (up ? v[i] < v[i - 1] : v[i] > v[i - 1]) return false;
        return true;
    }
};

TEST_F(ConstantLightE2E, OccupancyRegulatesTheGroupTowardsTheLightLimits) {
    ASSERT_TRUE(client.publish(R"({"cmd":"searchDev","msgId":"s-1","searchFlag":"busDevice","channel":[0]})"));
    ASSERT_FALSE(wait_for("\"searchStatus\":\t1", 60s).empty()) << transcript();
    addr = sensor_address();
    ASSERT_LT(addr, 64);
    ASSERT_TRUE(client.publish(R"({"cmd":"addGroup","msgId":"g-1","channel":0,"groupId":300,"name":"Hall",
        "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"));
    ASSERT_FALSE(wait_for("addGroupRes").empty());
    // Occupancy keeps the room between 300 and 500 lux with the group.
    const std::string a = std::to_string(addr);
    ASSERT_TRUE(client.publish(R"({"cmd":"addSensorObj","msgId":"a-1","gwSn":"001A2B3C4D5E","devType":"020101",
        "channel":0,"address":)" + a + R"(,
        "data":{"dpid":2,"luxRange":[0,0],
          "runCondition":[{"devType":"0202","channel":0,"address":)" + a + R"(,"dpid":3,"value":[300,500]}],
          "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"001A2B3C4D5E",
                        "property":[{"dpid":20,"value":true},{"dpid":22,"value":800}]}]}})"));
    ASSERT_FALSE(wait_for("addSensorObjRes").empty());

    // Dark room: occupancy brings the group up step by step to full level, and no further.
    sim->clear_transcript();
    light(100);
    ASSERT_FALSE(wait_for("0202").empty());
    motion(kOccupied);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0; }, 10s)) << transcript();
    const uint8_t first = level(0, 0);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) == 254; }, 30s)) << transcript();
    EXPECT_LT(first, 254);  // reached in steps, not at once
    EXPECT_EQ(level(0, 1), 254);
    EXPECT_EQ(level(0, 2), 0);
    // Every step goes one way, without overshoot or oscillation, and ends at the maximum.
    std::vector<int> up = group_levels();
    EXPECT_GT(up.size(), 5u);
    EXPECT_TRUE(monotone(up, true)) << transcript();
    EXPECT_EQ(up.back(), 0xFE);

    // Too bright: the group comes down step by step until it is off.
    sim->clear_transcript();
    light(900);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0 && level(0, 0) < 254; }, 10s)) << transcript();
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) == 0; }, 30s)) << transcript();
    EXPECT_EQ(level(0, 1), 0);
    std::vector<int> down = group_levels();
    EXPECT_GT(down.size(), 3u);
    EXPECT_TRUE(monotone(down, false)) << transcript();
}

}  // namespace
