// Scene commands of the single-bus program through the real command chain and broker: which
// commands a running bus job and each kind of pending acknowledgement hold back, and what
// "getScene" does with its flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "broker_support.h"
#include "device/device_search.h"
#include "device_support.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

namespace {

using mxtest::Client;

// Commands are sent through MqttMessageHandle and judged by the replies their client reads. What
// holds a command back is state shared by the process: the search flag, the kind of bus job and
// the bits of pending acknowledgements. idle() clears these before each table entry and at both
// ends of a test, so that nothing carries over. The scene model is reset and its database closed
// before scene_gloable_init, and the same is done again before the base fixture is taken down.
class SceneCmd : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        ASSERT_EQ(mxtest::serve_as("SN0031"), 0);
        scene_reset_for_test();
        scene_db_close_for_test();
        scene_gloable_init();
        idle();
    }
    void TearDown() override {
        idle();
        scene_reset_for_test();
        scene_db_close_for_test();
        devtest::Fixture::TearDown();
    }
    static void idle() {
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        mqtt_cmd_status_t who{};
        // Pending acknowledgements are bits of a 16-bit mask, so every possible kind is taken in
        // turn. The details copied to who are not used.
        for (int i = 0; i < 16; ++i) mqtt_cmd_status_take(static_cast<uint16_t>(1u << i), &who);
    }
    std::string ask(Client& c, const std::string& json) {
        MqttMessageHandle(c.client, json.c_str());
        return c.next_publish(2000);
    }
};

TEST_F(SceneCmd, BusJobsAndPendingAcknowledgementsHoldBackTheirCommands) {
    // The order must match the letters of held. In "bb--b-" addScene, delScene and writeScene are
    // refused, while getScene, readScene and setSceneName are answered.
    const char* cmds[] = {"addScene", "delScene", "getScene", "readScene", "writeScene", "setSceneName"};
    const struct {
        const char* what;
        bool search;
        uint16_t pending;
        const char* held;  // one letter per command: s search-busy, b bus-busy, - answered
    } cases[] = {
        {"a bus job runs", true, 0, "sssss-"},
        {"a DALI scene is being stored", false, mqttCmdAddScene, "bbbbb-"},
        {"a device is being configured", false, mqttCmdConfigDevice, "bb--b-"},
    };
    Client c;
    for (const auto& k : cases) {
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(std::string(k.what) + ": " + cmds[i]);
            // Clearing inside the inner loop gives each command only the state set below, whatever
            // the command before it left behind.
            idle();
            mqttSearchBusFlag.store(k.search ? 1 : 0);
            // A running job shows in both flags together, as the start of a gear read does in the
            // next test.
            bus_cmd_t.flag.store(k.search ? SCENE_BUS : 0);
            if (k.pending) mqtt_cmd_status_store(k.pending, 99, "p", 0, 0);
            // One body carries the members of the different commands, so only the name changes
            // from one to the next.
            const std::string r = ask(c, std::string("{\"cmd\":\"") + cmds[i] +
                                             "\",\"msgId\":\"q\",\"sceneId\":3,\"name\":\"n\",\"getFlag\":\"list\","
                                             "\"data\":{\"device\":[]}}");
            const char h = k.held[i];
            if (h == 's') {
                // rfind from position 0 compared with 0 is a test of the beginning only. The
                // search answer is named getSceneRes whichever of the five commands was held back.
                EXPECT_EQ(r.rfind("{\n\t\"cmd\":\t\"getSceneRes\",\n\t\"msgId\":\t\"q\",\n\t\"searchFlag\":\t\"busDevice\"", 0),
                          0u) << r;
            } else if (h == 'b') {
                EXPECT_EQ(r.rfind("{\n\t\"cmd\":\t\"statusBus\"", 0), 0u) << r;
            } else {
                // Here only the absence of both busy answers is checked; what the command replies
                // instead is left open.
                EXPECT_EQ(r.find("statusBus"), std::string::npos) << r;
                EXPECT_EQ(r.find("busDevice"), std::string::npos) << r;
            }
        }
    }
}

TEST_F(SceneCmd, GetSceneStartsAndStopsTheGearReadOrLists) {
    Client c;
    // Sent without ask(), which would wait for a reply that does not come at the start of a read.
    MqttMessageHandle(c.client, "{\"cmd\":\"getScene\",\"msgId\":\"b\",\"channel\":0,\"getFlag\":\"busDevice\"}");
    EXPECT_EQ(mqttSearchBusFlag.load(), 1);
    EXPECT_EQ(bus_cmd_t.flag.load(), SCENE_BUS);
    // The read answers when it has finished: the next reply is the stop's.
    mqttSearchBusFlag.store(0);
    EXPECT_EQ(ask(c, "{\"cmd\":\"getScene\",\"msgId\":\"s\",\"getFlag\":\"stop\"}"),
              "{\n\t\"cmd\":\t\"getSceneRes\",\n\t\"msgId\":\t\"s\",\n\t\"searchFlag\":\t\"stop\",\n\t\"gwSn\":\t"
              "\"SN0031\",\n\t\"searchStatus\":\t1\n}");
    // With no scenes stored, the "scene" member is still there as an empty array.
    EXPECT_EQ(ask(c, "{\"cmd\":\"getScene\",\"msgId\":\"l\",\"getFlag\":\"list\"}"),
              "{\n\t\"cmd\":\t\"getSceneRes\",\n\t\"msgId\":\t\"l\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"scene\":\t[]\n}");
}

}  // namespace
