// The single-bus sensor engine end to end: the real ORVANTIK-MX against the simulated bus with
// three dimmers, a DALI-2 occupancy sensor (5), a light sensor (6) and a push-button panel (7).
// A Paho client makes the occupancy sensor drive a group of two lamps: occupancy switches them on
// and leaves the third off, a vacancy dims them to the stage level after the first hold and the
// still-vacant reports switch them off after the second; a hand control of a bound lamp suspends
// the auto-mode sensor for its time, after which it works again; the light sensor brings a lamp
// up and down towards its light range; a panel key that hands the lamps back to the sensor
// blinks them and the sensor starts afresh. The run route's second is shortened by the tick knob.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Three dimmers and the three input devices, as a search stored them.
const std::string kStored =
    std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,257,1,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "create table if not exists tb_dali2_sn (channel int,deviceType int,address int,sn text);"
    "insert into tb_dali2_sn values(0,513,5,'A1B2C3D4E5F60705');"
    "insert into tb_dali2_sn values(0,514,6,'A1B2C3D4E5F60706');"
    "insert into tb_dali2_sn values(0,772,7,'A1B2C3D4E5F60707');";

const char* kBus = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},{"short":1,"type":6,"level":0},{"short":2,"type":6,"level":0}],
    "inputs":[{"short":5,"instances":[3]},{"short":6,"instances":[4]},{"short":7,"instances":[1]}]}]})";

// Occupancy bits of the sensor's event: movement, vacant, still vacant.
constexpr uint8_t kOccupied = 0x01, kVacant = 0x08, kStillVacant = 0x0C;
// Arc levels of 80 % and 20 %.
constexpr uint8_t kOn = 0xF6, kStage = 0xC4;

const std::string kOccupancyId = R"("gwSn":")" + kSn + R"(","devType":"0201","channel":0,"address":5)";
const std::string kGroupOut = R"({"devType":"0401","channel":0,"address":300,"gwSnObj":")" + kSn + R"(","property":)";

class MxSensorEngine : public MxLightingE2E {
protected:
    // A run-route second of ten 20 ms ticks: holds and suspensions run five times faster.
    MxSensorEngine() { gw_env["ORVANTIK_TEST_MX_TICK_US"] = "20000"; }
    int stored_gear() const override { return 0; }
    e2e::MxRigLayout layout() const override { return {.seeds = {{"/devParamer.db", kStored}}, .bus = kBus}; }
    void SetUp() override {
        MxLightingE2E::SetUp();
        if (HasFatalFailure()) return;
        // The start-up bus traffic is over before the test drives the line.
        sim->wait_quiet(1500, 60000);
        ASSERT_NE(reply_to(R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":300,"name":"Hall",
            "data":[{"devType":"0101","address":0},{"devType":"0101","address":1}]})")
                      .find("addGroupRes"),
                  std::string::npos);
    }
    void motion(uint8_t bits) { sim->send_input_event(0, 5, 0, 3, 0x00, bits); }
    void light(uint16_t lux) {
        sim->send_input_event(0, 6, 0, 4, static_cast<uint8_t>(lux >> 8), static_cast<uint8_t>(lux));
    }
    void rule(const std::string& rest) {
        const std::string r = reply_to(R"({"cmd":"addSensorObj","msgId":"a",)" + kOccupancyId + "," + rest + "}");
        ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    }
    // Occupied: the group on at 80 % inside an all-day window.
    void occupied_rule() {
        rule(R"("data":{"dpid":2,"runCondition":[{"devType":"0701","dpid":2,"value":["00:00-23:59"]}],
            "outputObj":[)" + kGroupOut + R"([{"dpid":20,"value":true},{"dpid":22,"value":800}]}]})");
    }
    bool group_at(uint8_t want, std::chrono::milliseconds t = 10s) {
        return e2e::wait_until([&] { return level(0) == want && level(1) == want; }, t);
    }
    std::string transcript() {
        std::string t;
        for (const std::string& l : sim->transcript_text()) t += l + "\n";
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }
    int remaining() {
        return query_int(root.path("/sensor.db"), "select timeValue from tb_sensor_mode_Remainingtime where address=5");
    }
};

TEST_F(MxSensorEngine, OccupancySwitchesTheGroupOnAndTheHoldsTakeItToTheStageAndOff) {
    occupied_rule();
    // Vacant: 20 % after a first hold of 5 s; still vacant: off after a second hold of 5 s.
    rule(R"("data":{"dpid":1,"runCondition":[{"devType":"0701","dpid":1,"value":["00:00:05"]}],
        "outputObj":[)" + kGroupOut + R"([{"dpid":20,"value":true},{"dpid":22,"value":200}]}]})");
    rule(R"("data":{"dpid":3,"runCondition":[{"devType":"0701","dpid":1,"value":["00:00:05"]}],
        "outputObj":[)" + kGroupOut + R"([{"dpid":20,"value":false}]}]})");
    ASSERT_EQ(level(0), 0);
    motion(kOccupied);
    ASSERT_TRUE(group_at(kOn)) << transcript();
    EXPECT_EQ(level(2), 0) << "not in the group";

    motion(kVacant);
    // The group keeps its level while the first hold runs (a slow gateway only makes it longer).
    EXPECT_FALSE(e2e::wait_until([&] { return level(0) != kOn || level(1) != kOn; }, 400ms)) << transcript();
    ASSERT_TRUE(group_at(kStage)) << transcript();
    // The sensor repeats its vacancy: the first stage ends, the second hold runs, then off.
    motion(kStillVacant);
    motion(kStillVacant);
    EXPECT_FALSE(e2e::wait_until([&] { return level(0) != kStage; }, 400ms)) << transcript();
    ASSERT_TRUE(group_at(0)) << transcript();
    EXPECT_EQ(level(2), 0);

    // Someone enters again: on.
    motion(kOccupied);
    EXPECT_TRUE(group_at(kOn)) << transcript();
}

TEST_F(MxSensorEngine, AHandControlSuspendsTheAutoSensorForItsTimeAndItWorksAgainAfterwards) {
    // Auto mode with 10 s (2 s here), set before the outputs so that they bind the sensor.
    rule(R"("mode":{"type":"auto","timeValue":10})");
    occupied_rule();
    motion(kOccupied);
    ASSERT_TRUE(group_at(kOn)) << transcript();

    ASSERT_NE(reply_to(R"({"cmd":"writeDev","msgId":"w","gwSn":")" + kSn + R"(","data":[{"devType":"0101",
        "channel":0,"address":0,"property":[{"dpid":20,"value":false}]}]})")
                  .find("writeDevRes"),
              std::string::npos);
    ASSERT_TRUE(e2e::wait_until([&] { return level(0) == 0; }, 10s));
    ASSERT_TRUE(e2e::wait_until([&] { return remaining() == 10; }, 10s)) << "suspended, remaining " << remaining();
    // Occupancy while suspended drives nothing, and the suspension waits for the room to empty.
    motion(kOccupied);
    EXPECT_FALSE(e2e::wait_until([&] { return level(0) != 0; }, 600ms)) << transcript();
    EXPECT_EQ(remaining(), 10);
    motion(kVacant);
    ASSERT_TRUE(e2e::wait_until([&] { return remaining() == 0; }, 20s)) << remaining();
    EXPECT_EQ(level(0), 0);
    // Re-armed: the first occupancy ends the wait, the next one switches the group on.
    motion(kOccupied);
    motion(kOccupied);
    EXPECT_TRUE(group_at(kOn)) << transcript();
}

TEST_F(MxSensorEngine, ALightSensorBringsItsLampTowardsTheLightRange) {
    const std::string r = reply_to(R"({"cmd":"addSensorObj","msgId":"l","gwSn":")" + kSn +
                                   R"(","devType":"0202","channel":0,"address":6,
        "data":{"dpid":3,"luxRange":[300,500],"outputObj":[{"devType":"0101","channel":0,"address":2,
            "gwSnObj":")" + kSn + R"(","property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]}]}})");
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    // Dark: the lamp comes up step by step to full level and stays there.
    light(100);
    ASSERT_TRUE(e2e::wait_until([&] { return level(2) > 0; }, 10s)) << transcript();
    const uint8_t first = level(2);
    ASSERT_TRUE(e2e::wait_until([&] { return level(2) == 254; }, 30s)) << transcript();
    EXPECT_LT(first, 254) << "reached in steps";
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 0);
    // Too bright: it comes down step by step until it is off.
    light(900);
    ASSERT_TRUE(e2e::wait_until([&] { return level(2) > 0 && level(2) < 254; }, 10s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) == 0; }, 30s)) << transcript();
}

// A sensor with outputs on another gateway tells it of its events: one group frame per event of
// the bus, with the event's serial, identity, dpid and value, wherever the remote output stands
// among the local ones.
TEST_F(MxSensorEngine, EventsOfASensorWithOutputsElsewhereGoToTheOtherGateways) {
    const std::string local = kGroupOut + R"([{"dpid":20,"value":true}]})";
    const std::string remote =
        R"({"devType":"0401","channel":0,"address":7,"gwSnObj":"00AABBCCDDEE","property":[{"dpid":20,"value":true}]})";
    for (const std::string& outputs : {local + "," + remote, remote + "," + local}) {
        SCOPED_TRACE(outputs);
        ASSERT_NE(reply_to(R"({"cmd":"delSensor","msgId":"d",)" + kOccupancyId + "}").find("delSensorRes"),
                  std::string::npos);
        rule(R"("data":{"dpid":2,"runCondition":[{"devType":"0701","dpid":2,"value":["00:00-23:59"]}],
            "outputObj":[)" + outputs + "]}");
        ASSERT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"o","groupId":300,"data":[{"dpid":20,"value":false}]})")
                      .find("writeGroupRes"),
                  std::string::npos);
        ASSERT_TRUE(group_at(0));
        const int s = e2e::multicast_listener(1900);
        ASSERT_GE(s, 0);
        motion(kOccupied);
        ASSERT_TRUE(e2e::wait_until([&] { return level(0) > 0; }, 10s)) << transcript();
        std::vector<std::string> events;
        char buf[2048];
        pollfd p{s, POLLIN, 0};
        while (events.empty() && poll(&p, 1, 10000) == 1) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            const std::string t =
                n > 0 ? e2e::group_frame_text(std::string(buf, static_cast<size_t>(n)), ORV_MODULE_KEY) : "";
            if (t.find("devStatus") != std::string::npos) events.push_back(t);
        }
        close(s);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], "{\n\t\"gwSn\":\t\"" + kSn +
                                 "\",\n\t\"cmd\":\t\"devStatus\",\n\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0201\",\n\t\t\t"
                                 "\"channel\":\t0,\n\t\t\t\"address\":\t5,\n\t\t\t\"property\":\t{\n\t\t\t\t\"dpid\":\t2,"
                                 "\n\t\t\t\t\"value\":\t1\n\t\t\t}\n\t\t}]\n}");
    }
}

// Once its light condition is deleted, the occupancy rule switches the lamps again: no light
// loop of the deleted condition stands in for it.
TEST_F(MxSensorEngine, AfterItsLightConditionIsDeletedOccupancySwitchesTheGroupOnAgain) {
    rule(R"("data":{"dpid":2,"runCondition":[{"devType":"0701","dpid":2,"value":["00:00-23:59"]},
            {"devType":"0202","channel":0,"address":6,"dpid":3,"value":[300,500]}],
        "outputObj":[)" + kGroupOut + R"([{"dpid":20,"value":true},{"dpid":22,"value":800}]}]})");
    // Bright enough: the entry is seen and switches nothing.
    light(400);
    motion(kOccupied);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/tmp/SensorHandle.log").find("get sensor addr:5") != std::string::npos; }, 20s))
        << transcript();
    EXPECT_EQ(level(0), 0);
    const std::string r = reply_to(R"({"cmd":"delSensorCondition","msgId":"c",)" + kOccupancyId + R"(,"dpid":2,
        "runCondition":[{"devType":"0202","channel":0,"address":6,"dpid":3}]})");
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    motion(kOccupied);
    EXPECT_TRUE(group_at(kOn)) << transcript();
}

TEST_F(MxSensorEngine, APanelKeyHandsTheLampsBackToTheSensorWithABlink) {
    occupied_rule();
    const std::string panel = R"("devType":"0304","channel":0,"address":7,"gwSn":")" + kSn + "\"";
    std::string r = reply_to(R"({"cmd":"addPanelObj","msgId":"p","type":2,)" + panel +
                             R"(,"data":{"dpid":2,"keyNo":1,"mode":0,"outObj":[{"devType":"0201","channel":0,
                             "address":5,"gwSnObj":")" + kSn + R"(","property":[{"dpid":20,"value":true}]}]}})");
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    r = reply_to(R"({"cmd":"setPanelArg","msgId":"s","type":2,)" + panel +
                 R"(,"paramer":{"shortPressTime":500,"doublePressTime":400,"longPressTime":1000},
                 "data":[{"keyNo":1,"enable":true,"value":{"dpid":2,"mode":0}}]})");
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    sim->wait_quiet(1000, 30000);
    // The lamps are off by hand; the key hands them back.
    ASSERT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"o","groupId":300,"data":[{"dpid":20,"value":false}]})")
                  .find("writeGroupRes"),
              std::string::npos);
    ASSERT_TRUE(group_at(0));
    sim->clear_transcript();
    ASSERT_GT(sim->press_button(0, 7, 0, "long", 1), 0);
    // DALI group 0 of the group blinks MAX, MIN, MAX, MIN, then the sensor starts afresh as if
    // someone had entered: the group comes back on.
    ASSERT_TRUE(group_at(kOn, 20s)) << transcript();
    std::vector<std::string> blinks;
    for (const std::string& l : sim->transcript_text())
        if (l.rfind(">> A1 1A 06 02 00 04 00 01 81 05", 0) == 0 || l.rfind(">> A1 1A 06 02 00 04 00 01 81 06", 0) == 0)
            blinks.push_back(l.substr(30, 2));
    EXPECT_EQ(blinks, (std::vector<std::string>{"05", "06", "05", "06"})) << transcript();
    EXPECT_EQ(level(2), 0);
}

}  // namespace
