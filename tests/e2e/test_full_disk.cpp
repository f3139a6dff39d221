// A full disk under the databases of the real ORVANTIK-QUATT: every command that changes stored
// state answers "ack" false, sends nothing on the bus and changes neither what the gateway
// answers to reads nor (after a restart with the space back) any database; once there is room
// again the same requests answer true. The settings of a simulated sensor and push button that
// are not stored reach neither the devices nor the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "full_disk_table.h"
#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Lamp 2 of channel 0 switched on: the first frame after the changes.
const char* const kMarker = "A3 3A 1F 02 00 04 00 00 04";

class FullDiskE2E : public LightingE2E {
public:
    std::string answer(const std::string& request, const std::string& cmd) {
        return e2e::full_disk_answer(client, request, cmd);
    }
    std::string model() { return e2e::full_disk_model(client, kSn); }
    // A restart, once the one-touch sequence it starts has run to its end.
    void restart() {
        restart_gateway();
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                return answer(R"({"cmd":"getOneClickExe","msgId":"w"})", "getOneClickExeRes")
                           .find("\"status\":\tfalse") != std::string::npos;
            },
            30s));
    }
    void bus_begin() {
        groups_before_[0] = gear(0, 0).groups;
        groups_before_[1] = gear(0, 2).groups;
        sim->clear_transcript();
    }
    // A lamp switched after the changes is the first frame out; the gear's groups stand.
    void bus_untouched() {
        ASSERT_NE(answer(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
            "property":[{"dpid":20,"value":true}]}]})", "writeDevRes"), "");
        ASSERT_TRUE(sent_all({kMarker})) << transcript();
        EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << transcript();
        EXPECT_EQ(gear(0, 0).groups, groups_before_[0]);
        EXPECT_EQ(gear(0, 2).groups, groups_before_[1]);
    }

    e2e::FullDisk disk;  // goes before the root is removed

protected:
    void SetUp() override {
        root.mkdir("/DALI");
        ASSERT_EQ(disk.mount_on(root.path("/DALI"), 8u << 20), "");
        ASSERT_EQ(disk.keep_out("/log"), "");  // the logs, which rotate
        LightingE2E::SetUp();
    }

private:
    int groups_before_[2] = {};
};

TEST_F(FullDiskE2E, EveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, {"addoneClickExeRes", false}, root.path("/DALI"));
}

TEST_F(FullDiskE2E, OnAlmostFullDiskEveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, {"addoneClickExeRes", false}, root.path("/DALI"), e2e::kFullDiskTwoPages);
}

// The lighting buses with an occupancy sensor at 5 and a push button at 6, on an almost full disk.
class FullDiskInputE2E : public LightingE2E {
public:
    e2e::FullDisk disk;  // goes before the root is removed

protected:
    const char* buses() const override { return kInputBuses; }
    void prepare_root() override { store_inputs(root); }
    void SetUp() override {
        root.mkdir("/DALI");
        ASSERT_EQ(disk.mount_on(root.path("/DALI"), 8u << 20), "");
        ASSERT_EQ(disk.keep_out("/log"), "");
        LightingE2E::SetUp();
    }
    // The reply whose text holds part (setSensorArgvRes comes unformatted).
    std::string ask(const std::string& request, const std::string& part) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(e2e::holding(part), 15000);
    }
    orvsim::InputInstance instance(uint8_t sa) { return e2e::input_of(*sim, 0, sa); }
};

// Sensor parameters, the sensor's enable and the push button's key timings: with two pages left
// each answers false, no frame reaches the sensor or the button (the marker lamp frame goes out
// behind anything queued before it) and the registry's records read as before; with room the
// same requests reach both devices.
TEST_F(FullDiskInputE2E, SettingsThatAreNotStoredReachNoInputDevice) {
    const std::string argv = R"({"cmd":"setSensorArgv","msgId":"a","devType":"020101","channel":0,"address":5,
        "data":{"occpyTime":30,"reportTime":5,"downTime":2,"coverage":80,"sensitivity":60,"eventFilter":15}})";
    const std::string onoff = R"({"cmd":"setSensorOnOff","msgId":"o","gwSn":")" + kSn +
                              R"(","devType":"020101","channel":0,"address":5,"value":false})";
    const std::string keys = R"({"cmd":"setPanelArg","msgId":"p","gwSn":")" + kSn +
                             R"(","devType":"0301","channel":0,"address":6,
        "paramer":{"shortPressTime":500,"doublePressTime":900,"longPressTime":80}})";
    auto records = [&] {
        return ask(R"({"cmd":"getSensorArgv","msgId":"ga","devType":"020101","channel":0,"address":5})", "\"ga\"") +
               ask(R"({"cmd":"getPanelArg","msgId":"gp","devType":"0301","channel":0,"address":6})", "\"gp\"");
    };
    const orvsim::InputInstance sensor = instance(5), button = instance(6);
    const std::string before = records();
    ASSERT_NE(before.find("getPanelArgRes"), std::string::npos) << before;

    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(disk.leave(e2e::kFullDiskTwoPages));
    sim->clear_transcript();
    EXPECT_NE(ask(argv, "setSensorArgvRes").find("\"ack\":false"), std::string::npos);
    EXPECT_NE(ask(onoff, "setSensorOnOffRes").find("\"ack\":\tfalse"), std::string::npos);
    EXPECT_NE(ask(keys, "setPanelArgRes").find("\"ack\":\tfalse"), std::string::npos);
    ASSERT_NE(reply_to(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
        "property":[{"dpid":20,"value":true}]}]})"), "");
    ASSERT_TRUE(sent_all({kMarker})) << transcript();
    EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << transcript();
    EXPECT_EQ(e2e::input_state(instance(5)), e2e::input_state(sensor));
    EXPECT_EQ(e2e::input_state(instance(6)), e2e::input_state(button));
    EXPECT_EQ(records(), before);

    disk.free();
    EXPECT_NE(ask(argv, "setSensorArgvRes").find("\"ack\":true"), std::string::npos);
    EXPECT_NE(ask(onoff, "setSensorOnOffRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_NE(ask(keys, "setPanelArgRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return instance(6).params[0x02] == 8 && !instance(5).enabled; }, 10s))
        << transcript();
    EXPECT_EQ(instance(5).params[0x21], 30);
    EXPECT_EQ(instance(6).params[0x00], 50);
    EXPECT_NE(records(), before);
}

}  // namespace
