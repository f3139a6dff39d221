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
    // The reads of both programs and this one's BACnet settings.
    std::string model() {
        return e2e::full_disk_model(client, kSn) +
               answer(R"({"cmd":"getBacnetConfigure","msgId":"r30"})", "getBacnetConfigureRes");
    }
    // A restart with no one-touch sequence on. A single sequence switches itself off, and stores
    // that, once its last step's pause is over; its frames may still be queued behind others then.
    // So the restart waits for the sequences the setup started to end first: the restarted gateway
    // then starts none, and no frame of one can reach the bus while the changes run.
    void restart() {
        runs_ended();
        if (HasFatalFailure()) return;
        restart_gateway();
        runs_ended();
    }
    void runs_ended() {
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                const std::string runs = answer(R"({"cmd":"getOneClickExe","msgId":"w"})", "getOneClickExeRes");
                return !runs.empty() && runs.find("\"status\":\ttrue") == std::string::npos;
            },
            30s));
    }
    void bus_begin() {
        groups_before_[0] = gear(0, 0).groups;
        groups_before_[1] = gear(0, 2).groups;
        files_before_ = e2e::full_disk_files(root, kPlainFiles);
        commands_before_ = root.commands();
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
        // The network and zone files stay, and no command ran (DHCP client, clock, reboot).
        EXPECT_EQ(e2e::full_disk_files(root, kPlainFiles), files_before_);
        EXPECT_EQ(root.commands(), commands_before_);
        e2e::expect_full_disk_tcp_port_kept(kSn);
    }

    e2e::FullDisk disk;  // goes before the root is removed

protected:
    void prepare_root() override {
        root.write_file("/etc/network/interfaces.d/DHCPNetwork", "auto eth0\niface eth0 inet dhcp\n");
        root.write_file("/etc/network/interfaces.d/eth0", "auto eth0\niface eth0 inet dhcp\n");
        root.mkdir("/usr/share");
        root.symlink("/usr/share/zoneinfo", "/usr/share/zoneinfo");  // the system's zones, read only
    }
    void SetUp() override {
        root.mkdir("/DALI");
        ASSERT_EQ(disk.mount_on(root.path("/DALI"), 8u << 20), "");
        ASSERT_EQ(disk.keep_out("/log"), "");  // the logs, which rotate
        LightingE2E::SetUp();
    }

private:
    const std::vector<std::string> kPlainFiles = {"/etc", "/etc/network/interfaces.d", "/etc/network/interfaces.d/eth0",
                                                  "/DALI/netDefaultGw.txt", "/resolv.conf", "/etc/timezone",
                                                  "/etc/localtime", "/DALI/tzConfig"};
    int groups_before_[2] = {};
    std::string files_before_;
    std::vector<std::string> commands_before_;
};

// The changes only this program makes: lamp 0 (a member of group 1 and of scene 1) leaves every
// DALI group, then every DALI scene; a lamp's new short address (its rows move before the gear
// does); the BACnet mask alone, the base alone, and both at once.
e2e::FullDiskForms forms() {
    return {"addoneClickExeRes", false, true,
            {{"clearDaliGroupAndSceneRes", R"({"cmd":"clearDaliGroupAndScene","msgId":"q1","clearType":"group",
                "data":{"devType":"0101","channel":0,"address":0}})"},
             {"clearDaliGroupAndSceneRes", R"({"cmd":"clearDaliGroupAndScene","msgId":"q2","clearType":"scene",
                "data":{"devType":"0101","channel":0,"address":0}})"},
             {"setDevParamRes", R"({"cmd":"setDevParam","msgId":"q0","data":[{"devType":"0101","channel":0,"address":2,
                 "paramer":{"address":9}}]})"},
             {"bacnetConfigureRes", R"({"cmd":"bacnetConfigure","msgId":"q5","data":{"bacnetDataBack":["device","group"]}})"},
             {"bacnetConfigureRes", R"({"cmd":"bacnetConfigure","msgId":"q6","data":{"bacnetBaseAddr":100}})"},
             {"bacnetConfigureRes", R"({"cmd":"bacnetConfigure","msgId":"q7","data":{"bacnetBaseAddr":200,
                 "bacnetDataBack":["scene"]}})"}}};
}

TEST_F(FullDiskE2E, EveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.path("/DALI"));
}

TEST_F(FullDiskE2E, OnAlmostFullDiskEveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.path("/DALI"), e2e::kFullDiskTwoPages);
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
