// ORVANTIK-MX end to end with the simulated single-bus MCU and a real MQTT client: "readDev"
// shows a lamp's state and presence as the poll keeps it (a lamp unplugged goes offline and
// comes back when plugged in again), "getDevParam" answers from the stored record and, with
// "fromBus", with the values the simulated gear holds, and an occupancy event of a DALI-2
// sensor reaches the registry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

const char* kSn = "02112233447D";

// A dimmer at address 1 and a motion sensor at address 5, as a search stored them.
const std::string kDevices =
    std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,1,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'0000000000000001');"
    "create table tb_dali2_sn (channel int,deviceType int,address int,sn text);"
    "insert into tb_dali2_sn values(0,513,5,'A1B2C3D4E5F60718');";

class MxDeviceRead : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:7d", {"/tmp", "/usr", "/dev"});
        if (HasFatalFailure()) return;
        e2e::db_exec(root.path("/devParamer.db"), kDevices);
        // A home-automation login, as the discovery would have issued it.
        e2e::db_exec(root.path("/udpPrivatePwd.db"),
                     "create table tb_ha_pwd_time(mqttfd int, username text, passwd text, privatePwd text, "
                     "sTime int); insert into tb_ha_pwd_time values(0, 'ha-user', 'ha-pass', '', 0);");
        if (HasFatalFailure()) return;
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,
            "gear":[{"short":1,"type":6,"level":254,"max":200,"min":20,"fade_time":3,
                     "groups":[0,5],"scenes":{"1":100,"15":200}}],
            "inputs":[{"short":5,"instances":[3]}]}]})", &sim);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {},
                               e2e::mx_env({{"ORVANTIK_TEST_MX_POLL_WARMUP_CALLS", "5"}})));
        ASSERT_TRUE(e2e::wait_until([&] { return proc.output().find("entry main loop") != std::string::npos; },
                                    std::chrono::seconds(30)))
            << proc.output().substr(0, 4000);
        ASSERT_TRUE(e2e::wait_until([&] { return client.connect_with("ha-user", "ha-pass") == 0; },
                                    std::chrono::seconds(20)));
        ASSERT_EQ(client.subscribe_replies(1), 0);
    }
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    std::string read_dev(const char* type, int addr) {
        return client.request(std::string(R"({"cmd":"readDev","gwSn":")") + kSn +
                                  R"(","msgId":"r1","data":[{"devType":")" + type + R"(","address":)" +
                                  std::to_string(addr) + R"(,"channel":0}]})",
                              "\"readDevRes\"");
    }
    // Waits until a readDev of the lamp holds want.
    bool lamp_shows(const std::string& want) {
        return e2e::wait_until([&] { return read_dev("0101", 1).find(want) != std::string::npos; },
                               std::chrono::seconds(30));
    }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient client{"mx-read", kSn};
};

TEST_F(MxDeviceRead, UnpluggedLampGoesOfflineAndComesBack) {
    // The poll finds the lamp on: its status answer (lamp on) reaches the record.
    ASSERT_TRUE(lamp_shows(R"("dpid":	20,
				"value":	true)")) << read_dev("0101", 1);
    const std::string first = read_dev("0101", 1);
    EXPECT_NE(first.find(R"("devSn":	"0000000000000001")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("onlineStatus":	true)"), std::string::npos) << first;
    EXPECT_TRUE(read_dev("0101", 9).empty()) << "no record, no reply";

    ASSERT_TRUE(sim->set_plugged(0, false, 1, false));
    EXPECT_TRUE(lamp_shows(R"("onlineStatus":	false)")) << proc.output().substr(0, 3000);
    EXPECT_NE(proc.output().find("[POLL][OFFLINE] reason:status_reply_timeout"), std::string::npos);
    ASSERT_TRUE(sim->set_plugged(0, false, 1, true));
    EXPECT_TRUE(lamp_shows(R"("onlineStatus":	true)"));
}

// A broadcast puts the lamp on the read-back list: its real level is read from the bus, published
// as "devStatus" and shown by "readDev".
TEST_F(MxDeviceRead, ReadDevAfterABroadcastShowsTheLampsRealLevel) {
    // No fade, so the level read back is the one the lamp settles at.
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) { b.find(1)->fade_time = 0; });
    const std::string write = std::string(R"({"cmd":"writeDev","gwSn":")") + kSn +
                              R"(","msgId":"w1","data":[{"devType":"FFFF","address":65535,"channel":0,)"
                              R"("property":[{"dpid":22,"value":300}]}]})";
    ASSERT_FALSE(client.request(write, "\"writeDevRes\"").empty());
    // The "devStatus" report carries the level the lamp answered with.
    std::string level22;
    const std::string key = "\"dpid\":\t22,\n\t\t\t\t\"dataType\":\t\"uint16\",\n\t\t\t\t\"value\":\t";
    auto level_report = [&](const std::string& m) {
        const size_t at = m.find(key);
        if (m.find("\"devStatus\"") == std::string::npos || at == std::string::npos) return false;
        level22 = m.substr(at + key.size(), m.find_first_of("\n}", at + key.size()) - at - key.size());
        return true;
    };
    const bool seen = !client.next_matching(level_report, 30000).empty();
    ASSERT_TRUE(seen) << proc.output().substr(0, 3000);
    uint8_t level = 0;
    sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) { level = b.find(1)->level_at(now); });
    EXPECT_GT(level, 0);
    EXPECT_LT(level, 254) << "the broadcast took the lamp down from full";
    EXPECT_GT(std::stoi(level22), 0);
    EXPECT_LT(std::stoi(level22), 1000);
    // readDev shows that level, not only what was commanded.
    EXPECT_TRUE(lamp_shows("\"dpid\":\t22,\n\t\t\t\t\"value\":\t" + level22 + "\n")) << read_dev("0101", 1);
}

TEST_F(MxDeviceRead, ParametersFromTheRecordAndFromTheBus) {
    const std::string req = std::string(R"({"cmd":"getDevParam","gwSn":")") + kSn +
                            R"(","msgId":"p1","devType":"0101","channel":0,"address":1)";
    const std::string stored = client.request(req + R"(,"fromBus":false})", "\"getDevParamRes\"");
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(stored.find(R"("maxBrightness":	1000)"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("daliGroup":	[])"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("cctCool"), std::string::npos) << "a dimmer has no colour-temperature limits";

    // From the bus: the gear's own limits, fade, groups 0 and 5 and scenes 1 and 15.
    const std::string bus = client.request(req + R"(,"fromBus":true})", "\"getDevParamRes\"", 60000);
    ASSERT_FALSE(bus.empty()) << proc.output().substr(0, 3000);
    EXPECT_NE(bus.find(R"("msgId":	"p1")"), std::string::npos) << bus;
    EXPECT_NE(bus.find(R"("fadeTime":	3)"), std::string::npos) << bus;
    EXPECT_EQ(bus.find(R"("maxBrightness":	1000)"), std::string::npos) << bus;
    EXPECT_NE(bus.find(R"("daliGroup":	[0, 5])"), std::string::npos) << bus;
    EXPECT_NE(bus.find(R"("daliScene":	[1, 15])"), std::string::npos) << bus;
    EXPECT_EQ(bus.find(R"("ack")"), std::string::npos) << "not the failure reply";

    // The record keeps what the bus said.
    const std::string after = client.request(req + R"(,"fromBus":false})", "\"getDevParamRes\"");
    EXPECT_NE(after.find(R"("daliGroup":	[0, 5])"), std::string::npos) << after;
}

TEST_F(MxDeviceRead, OccupancyEventReachesTheSensorRecord) {
    const std::string before = read_dev("0201", 5);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.find(R"("dpid":	3)"), std::string::npos) << before;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            sim->send_input_event(0, 5, 0, 3, 0x00, 0x0C);  // occupied
            return read_dev("0201", 5).find(R"("dpid":	3)") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << read_dev("0201", 5);
}

}  // namespace
