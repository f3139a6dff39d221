// Device configuration end to end, beyond the gear parameters of test_device_cmd: a gear's new
// short address carries its group and scene memberships (model, databases, a restart), a
// group's fade-restore marks outlive a kill -9, and the
// DALI-2 sensor and panel parameters reach the simulated input devices' instances and the sensor
// and panel databases, from setSensorArgv, setPanelArg and setDevParam.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

std::string param_res(const std::string& msgId, bool ok) {
    return "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" +
           kSn + "\",\n\t\"ack\":\t" + (ok ? "true" : "false") + "\n}";
}

using DeviceConfig = LightingE2E;

// A dimmer in a group (DALI group 0) and a scene moves from 0 to 9: the group and scene read
// back with the new address, the rows in group.db and scene.db moved, the gear keeps its DALI
// group, and all of it holds after a restart.
TEST_F(DeviceConfig, MembershipsFollowANewAddress) {
    const std::string grpdb = root.path("/DALI/group.db"), scenedb = root.path("/DALI/scene.db");
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":300,"name":"Hall",
                           "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "g", 0, 300, true));
    const std::string scene = reply_to(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":40,"name":"Evening",
        "data":{"objType":"device","device":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":300}]}]}})");
    ASSERT_NE(scene.find("\"ack\":\ttrue"), std::string::npos) << scene;
    const uint8_t stored = gear(0, 0).scenes[0];
    ASSERT_NE(stored, 0xFF);

    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"mv","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"address":9}}]})"),
              param_res("mv", true));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            bool moved = false;
            sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { moved = b.find(9) && !b.find(0); });
            return moved;
        },
        10s))
        << transcript();
    EXPECT_EQ(gear(0, 9).groups, 0x0001);
    EXPECT_EQ(gear(0, 9).scenes[0], stored);

    const std::string group_members =
        "\"data\":\t[{\n\t\t\t\"devType\":\t\"0101\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t9\n\t\t}, "
        "{\n\t\t\t\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1\n\t\t}]";
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::string g = reply_to(R"({"cmd":"readGroup","msgId":"r","channel":0,"groupId":300})");
        EXPECT_NE(g.find(group_members), std::string::npos) << g;
        const std::string s = reply_to(R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":40})");
        EXPECT_NE(s.find("\"address\":\t9"), std::string::npos) << s;
        EXPECT_EQ(s.find("\"address\":\t0,"), std::string::npos) << s;
        EXPECT_EQ(query_int(grpdb, "select count(*) from grouptable where gid=300 and deviceType=257 and address=9"), 1);
        EXPECT_EQ(query_int(grpdb, "select count(*) from grouptable where address=0"), 0);
        EXPECT_EQ(query_int(scenedb, "select count(*) from sceneTable where id=40 and deviceType=257 and address=9"), 1);
        EXPECT_EQ(query_int(scenedb, "select count(*) from sceneTable where address=0"), 0);
    };
    check("after the move");
    restart_gateway();
    check("after a restart");
    // The group still reaches the moved gear.
    EXPECT_NE(reply_to(R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":300,"data":[{"dpid":20,"value":true}]})")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 9) > 0; }, 10s)) << transcript();
}

// Fade-restore marks of a group's members outlive a kill -9: the first manual group control
// after the restart writes the fade time back once through the group's DALI group and removes
// the members' marks; a device outside the group keeps its own.
TEST_F(DeviceConfig, GroupFadeRestoreMarksOutliveAKill) {
    const std::string devdb = root.path("/DALI/device.db");
    ASSERT_EQ(reply_to(R"({"cmd":"addGroup","msgId":"g","channel":0,"groupId":300,"name":"Hall",
                           "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"),
              bak("addGroupRes", "g", 0, 300, true));
    exec(devdb, "insert into tb_fade_restore_pending (channel,address) values (0,0),(0,1),(0,2);");
    ::kill(gw.pid(), SIGKILL);
    restart_gateway();
    sim->clear_transcript();
    const std::string on = R"({"cmd":"writeGroup","msgId":"on","channel":0,"groupId":300,"data":[{"dpid":20,"value":true}]})";
    EXPECT_NE(reply_to(on).find("\"ack\":\ttrue"), std::string::npos);
    ASSERT_TRUE(sent_all({"A3 3A 1F 02 00 04 00 00 80 "})) << transcript();
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08 00 00 A3 00 81 2E 81 2E"), 1u) << transcript();
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08 00 00 A3 00 81 30 81 30"), 1u) << transcript();
    EXPECT_EQ(query_int(devdb, "select count(*) from tb_fade_restore_pending"), 1);
    EXPECT_EQ(query_int(devdb, "select count(*) from tb_fade_restore_pending where address=2"), 1);
    // Restored once: the next control sends no fade frames.
    sim->clear_transcript();
    EXPECT_NE(reply_to(on).find("\"ack\":\ttrue"), std::string::npos);
    ASSERT_TRUE(sent_all({"A3 3A 1F 02 00 04 00 00 8"})) << transcript();  // a frame to the group
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08"), 0u) << transcript();
}

// The lighting buses with an occupancy sensor at 5 and a push button at 6.
class InputConfig : public LightingE2E {
protected:
    const char* buses() const override { return kInputBuses; }
    void prepare_root() override { store_inputs(root); }
    // The instance state of the input device at a short address (a default one when absent).
    orvsim::InputInstance instance(uint8_t sa, size_t n = 0) { return e2e::input_of(*sim, 0, sa, n); }
    // setSensorArgvRes comes unformatted: the first message containing part.
    std::string ask(const std::string& request, const std::string& part) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(e2e::holding(part), 15000);
    }
    std::string argv(const std::string& request) { return ask(request, "setSensorArgvRes"); }
    std::string sensordb() { return root.path("/DALI/sensor.db"); }
    std::string paneldb() { return root.path("/DALI/panel.db"); }
};

std::string argv_res(const std::string& msgId, const std::string& type, int addr, bool ok) {
    return R"({"cmd":"setSensorArgvRes","gwSn":")" + kSn + R"(","msgId":")" + msgId + R"(","devType":")" + type +
           R"(","channel":0,"address":)" + std::to_string(addr) + R"(,"ack":)" + (ok ? "true" : "false") + "}";
}

// The sensor's timers, coverage, sensitivity and event settings land in its instance and in
// tb_sensor_paramer; the push button's key timers land in its instance and tb_panel_paramer; a
// new address moves the sensor with its stored parameters, and impossible requests answer
// "ack" false and change nothing.
TEST_F(InputConfig, SensorAndPanelParametersReachTheDevices) {
    EXPECT_EQ(argv(R"({"cmd":"setSensorArgv","msgId":"a","devType":"020101","channel":0,"address":5,
        "data":{"occpyTime":30,"reportTime":5,"downTime":2,"coverage":80,"sensitivity":60,"eventSource":3,"eventFilter":15}})"),
              argv_res("a", "020101", 5, true));
    ASSERT_TRUE(e2e::wait_until([&] { return instance(5).params[0x26] == 60; }, 10s)) << transcript();
    orvsim::InputInstance s = instance(5);
    EXPECT_EQ(s.params[0x21], 30);  // hold timer
    EXPECT_EQ(s.params[0x22], 5);   // report timer
    EXPECT_EQ(s.params[0x23], 2);   // dead time
    EXPECT_EQ(s.params[0x25], 80);  // coverage
    EXPECT_EQ(s.event_scheme, 3);
    EXPECT_EQ(s.event_filter, 15);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(query_int(sensordb(), "select count(*) from tb_sensor_paramer where type=513 and channel=0 and address=5 "
                                    "and occpyTime=30 and reportTime=5 and downTime=2 and coverage=80 and "
                                    "sensitivity=60 and eventSource=3 and eventFilter=15"),
              1);
    // Events off, and on again, with the occupancy priority first.
    EXPECT_EQ(argv(R"({"cmd":"setSensorArgv","msgId":"off","devType":"020101","channel":0,"address":5,"data":{"enable":false}})"),
              argv_res("off", "020101", 5, true));
    EXPECT_TRUE(e2e::wait_until([&] { return !instance(5).enabled; }, 10s)) << transcript();
    EXPECT_EQ(instance(5).priority, 3);
    EXPECT_EQ(query_int(sensordb(), "select enable from tb_sensor_paramer where address=5"), 0);

    // An instance the sensor does not have, and a sensor that is not there: nothing changes.
    sim->clear_transcript();
    EXPECT_EQ(argv(R"({"cmd":"setSensorArgv","msgId":"x","devType":"020102","channel":0,"address":5,"data":{"occpyTime":99}})"),
              argv_res("x", "020102", 5, false));
    EXPECT_EQ(argv(R"({"cmd":"setSensorArgv","msgId":"y","devType":"020101","channel":0,"address":7,"data":{"occpyTime":99}})"),
              argv_res("y", "020101", 7, false));
    EXPECT_EQ(sim->count(">> A3 3A 1F 03"), 0u) << transcript();
    EXPECT_EQ(query_int(sensordb(), "select occpyTime from tb_sensor_paramer where address=5"), 30);

    // The push button: short and long press in tens, double press capped at 1000 ms.
    const std::string panel = reply_to(R"({"cmd":"setPanelArg","msgId":"p","gwSn":")" + kSn +
                                       R"(","devType":"0301","channel":0,"address":6,
        "paramer":{"shortPressTime":500,"doublePressTime":1500,"longPressTime":80}})");
    EXPECT_NE(panel.find("setPanelArgRes"), std::string::npos) << panel;
    ASSERT_TRUE(e2e::wait_until([&] { return instance(6).params[0x02] == 8; }, 10s)) << transcript();
    EXPECT_EQ(instance(6).params[0x00], 50);
    EXPECT_EQ(instance(6).params[0x01], 100);
    EXPECT_EQ(instance(6).event_filter, 0x7F);
    EXPECT_EQ(query_int(paneldb(), "select count(*) from tb_panel_paramer where type=769 and address=6 and "
                                   "shortTime=500 and doubleTime=1000 and longTime=80"),
              1);

    // A new address for the sensor: the device moves on the bus and its stored parameters with it.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"mv","data":[{"devType":"0201","channel":0,"address":5,"paramer":{"address":20}}]})"),
              param_res("mv", true));
    EXPECT_EQ(sim->count(">> A7 7A 50 02 00 05 00 00 03 0B 29"), 1u) << transcript();
    EXPECT_EQ(instance(20).params[0x21], 30);
    EXPECT_EQ(query_int(sensordb(), "select count(*) from tb_sensor_paramer where address=5"), 0);
    EXPECT_EQ(query_int(sensordb(), "select count(*) from tb_sensor_paramer where address=20 and occpyTime=30"), 1);
    // Onto the push button's address: refused, the sensor stays.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"bad","data":[{"devType":"0201","channel":0,"address":20,"paramer":{"address":6}}]})"),
              param_res("bad", false));
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        EXPECT_NE(b.find_input(20), nullptr);
        EXPECT_NE(b.find_input(6), nullptr);
    });
    // Reached at its new address after a restart.
    restart_gateway();
    EXPECT_EQ(argv(R"({"cmd":"setSensorArgv","msgId":"b","devType":"020101","channel":0,"address":20,"data":{"occpyTime":45}})"),
              argv_res("b", "020101", 20, true));
    EXPECT_TRUE(e2e::wait_until([&] { return instance(20).params[0x21] == 45; }, 10s)) << transcript();
}

}  // namespace
