// A full disk under the root of the real ORVANTIK-MX (its databases lie in the root): every
// command that changes stored state answers "ack" false, sends nothing on the bus and changes
// neither what the gateway answers to reads nor (after a restart with the space back) any
// database; once there is room again the same requests answer true. The settings of a simulated
// sensor and push button that are not stored reach neither the devices nor what the gateway
// reads back, over MQTT and over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "full_disk_table.h"
#include "mx_lighting_fixture.h"
#include "tcp_client.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Lamp 2 switched on: the first DALI frame after the changes.
const char* const kMarker = "A1 1A 06 03 00 04 00 01 05";

class MxFullDiskE2E : public MxLightingE2E {
public:
    std::string answer(const std::string& request, const std::string& cmd) {
        return e2e::full_disk_answer(client, request, cmd);
    }
    std::string model() { return e2e::full_disk_model(client, kSn); }
    void restart() {
        sim->clear_transcript();
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    void bus_begin() {
        groups_before_[0] = gear(0).groups;
        groups_before_[1] = gear(2).groups;
        files_before_ = e2e::full_disk_files(root, kPlainFiles);
        commands_before_ = root.commands();
        sim->clear_transcript();
    }
    // A lamp switched after the changes is the first frame out; the gear's groups stand.
    void bus_untouched() {
        ASSERT_NE(answer(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
            "property":[{"dpid":20,"value":true}]}]})", "writeDevRes"), "");
        ASSERT_TRUE(sent_all({kMarker})) << ::testing::PrintToString(sim->transcript_text());
        EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << ::testing::PrintToString(sim->transcript_text());
        EXPECT_EQ(gear(0).groups, groups_before_[0]);
        EXPECT_EQ(gear(2).groups, groups_before_[1]);
        // The network and zone files stay, and no command ran (DHCP service, route, clock).
        EXPECT_EQ(e2e::full_disk_files(root, kPlainFiles), files_before_);
        EXPECT_EQ(root.commands(), commands_before_);
        e2e::expect_full_disk_tcp_port_kept(kSn);
    }

    e2e::FullDisk disk;  // goes before the root is removed

protected:
    void SetUp() override {
        ASSERT_EQ(disk.mount_on(root.dir(), 16u << 20), "");
        ASSERT_EQ(disk.keep_out("/tmp"), "");  // the logs, which rotate
        root.add_stub("/etc/init.d/rsyslog");  // the root's own one is under the mount
        root.add_stub("/etc/init.d/dnsmasq");
        root.write_file("/etc/config/network", "config interface 'lan'\n\toption proto 'dhcp'\n\toption device 'br-lan'\n");
        root.write_file("/etc/config/DHCPNetwork", "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'dhcp'\n");
        root.write_file("/etc/TZ", "UTC-8\n");
        MxLightingE2E::SetUp();
    }

private:
    const std::vector<std::string> kPlainFiles = {"/etc", "/etc/config", "/etc/config/network", "/etc/config/system",
                                                  "/etc/TZ", "/tzConfig", "/resolv.conf", "/etc/resolv.conf"};
    int groups_before_[2] = {};
    std::string files_before_;
    std::vector<std::string> commands_before_;
};

// The forms of this program, with its own change: the occupancy parameters (answered as
// "addSensorObjRes").
e2e::FullDiskForms forms() {
    return {"addOneClickExeRes", true, false,
            {{"addSensorObjRes", R"({"cmd":"setSensorArgv","msgId":"m1","gwSn":")" + kSn + R"(","devType":"0201","channel":0,"address":5,
                "data":{"occpyTime":30,"reportTime":5,"downTime":2,"coverage":80,"sensitivity":60}})"}}};
}

TEST_F(MxFullDiskE2E, EveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.dir());
}

TEST_F(MxFullDiskE2E, OnAlmostFullDiskEveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.dir(), e2e::kFullDiskTwoPages);
}

// The lighting bus with an occupancy sensor at 5 and a push button at 6, on an almost full disk.
class MxFullDiskInputE2E : public MxLightingE2E {
public:
    e2e::FullDisk disk;  // goes before the root is removed

protected:
    e2e::MxRigLayout layout() const override {
        return {.seeds = {{"/devParamer.db", kMxStored}}, .bus = R"({"buses":[{"channel":0,"gear":[
            {"short":0,"type":6,"level":0},
            {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
            {"short":2,"type":6,"level":0}],
            "inputs":[{"short":5,"instances":[3]},{"short":6,"instances":[1]}]}]})"};
    }
    void SetUp() override {
        ASSERT_EQ(disk.mount_on(root.dir(), 16u << 20), "");
        ASSERT_EQ(disk.keep_out("/tmp"), "");
        root.add_stub("/etc/init.d/rsyslog");
        MxLightingE2E::SetUp();
    }
    std::string ask(const std::string& request, const std::string& part) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(e2e::holding(part), 15000);
    }
    orvsim::InputInstance instance(uint8_t sa) { return e2e::input_of(*sim, 0, sa); }
    std::string transcript() { return ::testing::PrintToString(sim->transcript_text()); }
};

// Occupancy parameters, the sensor's enable (over MQTT and over TCP) and the push button's key
// timings: with two pages left each answers false, no frame reaches the sensor or the button
// (the marker lamp frame goes out behind anything queued before it) and the parameters read
// back as before; with room the same requests reach both devices.
TEST_F(MxFullDiskInputE2E, SettingsThatAreNotStoredReachNoInputDevice) {
    const std::string argv = R"({"cmd":"setSensorArgv","msgId":"a","gwSn":")" + kSn +
                             R"(","devType":"0201","channel":0,"address":5,"data":{"occpyTime":30,"reportTime":5}})";
    const std::string onoff = R"({"cmd":"setSensorOnOff","msgId":"o","gwSn":")" + kSn +
                              R"(","devType":"0201","channel":0,"address":5,"value":false})";
    const std::string keys = R"({"cmd":"setPanelArg","msgId":"p","gwSn":")" + kSn +
                             R"(","devType":"0301","channel":0,"address":6,
        "paramer":{"shortPressTime":500,"doublePressTime":900,"longPressTime":80}})";
    auto records = [&] {
        return ask(R"({"cmd":"getSensorArgv","msgId":"ga","devType":"0201","channel":0,"address":5})", "\"ga\"") +
               ask(R"({"cmd":"getPanelArg","msgId":"gp","gwSn":")" + kSn + R"(","devType":"0301","channel":0,"address":6})",
                   "\"gp\"") +
               ask(R"({"cmd":"getSensorOnOff","msgId":"go","gwSn":")" + kSn + R"(","devType":"0201","channel":0,"address":5})",
                   "\"go\"");
    };
    e2e::TcpClient tcp;
    ASSERT_TRUE(tcp.connect(6060));
    const std::string tcp_onoff = R"({"cmd":"setSensorOnOff","gwSn":")" + kSn +
                                  R"(","devType":"0201","channel":0,"address":5,"value":false})";
    const orvsim::InputInstance sensor = instance(5), button = instance(6);
    const std::string before = records();

    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(disk.leave(e2e::kFullDiskTwoPages));
    sim->clear_transcript();
    EXPECT_NE(ask(argv, "addSensorObjRes").find("\"ack\":\tfalse"), std::string::npos);
    EXPECT_NE(ask(onoff, "setSensorOnOffRes").find("\"ack\":\tfalse"), std::string::npos);
    EXPECT_NE(tcp.ask(tcp_onoff, "setSensorOnOffRes").find("\"ack\":\tfalse"), std::string::npos);
    EXPECT_NE(ask(keys, "setPanelArgRes").find("\"ack\":\tfalse"), std::string::npos);
    ASSERT_NE(reply_to(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
        "property":[{"dpid":20,"value":true}]}]})"), "");
    ASSERT_TRUE(sent_all({kMarker})) << transcript();
    EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << transcript();
    EXPECT_EQ(e2e::input_state(instance(5)), e2e::input_state(sensor));
    EXPECT_EQ(e2e::input_state(instance(6)), e2e::input_state(button));
    EXPECT_EQ(records(), before);

    disk.free();
    EXPECT_NE(tcp.ask(tcp_onoff, "setSensorOnOffRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return !instance(5).enabled; }, 10s)) << transcript();
    EXPECT_NE(ask(argv, "addSensorObjRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_NE(ask(onoff, "setSensorOnOffRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_NE(ask(keys, "setPanelArgRes").find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_TRUE(e2e::wait_until([&] { return instance(6).params[0x02] == 8 && instance(5).params[0x21] == 30; }, 10s))
        << transcript();
    EXPECT_EQ(instance(6).params[0x00], 50);
    EXPECT_NE(records(), before);
}

}  // namespace
