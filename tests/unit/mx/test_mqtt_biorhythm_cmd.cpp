// Circadian schedule commands of the single-bus program through the real command chain and broker:
// node times in both notations, the replacement of a whole schedule by a later add, a device that
// joins its existing target under another schedule id, and the switching commands refused during a
// bus search while an add is carried out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/mqtt_biorhythm_cmd.h"
#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "broker_support.h"
#include "device/device_search.h"
#include "device_support.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_topics.h"

namespace {

using mxtest::Client;

const std::string kReply = reply_topic("SN0031");

std::string add_schedule(const std::string& msgId, const std::string& id, const std::string& outputs,
                const std::string& time = "07:30") {
    return R"({"cmd":"addBiorhythm","msgId":")" + msgId + R"(","id":")" + id +
           R"(","week":[1,2,3,4,5],"node":[{"nodeId":1,"time":")" + time +
           R"(","property":[{"dpid":22,"value":300},{"dpid":23,"value":3000}],"outputObj":[)" + outputs + "]}]}";
}

std::string out(int addr) {
    return R"({"devType":"0102","channel":0,"address":)" + std::to_string(addr) + "}";
}

class BiorhythmCmd : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        ASSERT_EQ(mxtest::serve_as("SN0031"), 0);
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        biorhythm_reset_for_test();
        public_blg_rhm_init();
    }
    void TearDown() override {
        mqttSearchBusFlag.store(0);
        biorhythm_reset_for_test();
        devtest::Fixture::TearDown();
    }
    std::string ask(Client& c, const std::string& json) {
        MqttMessageHandle(c.client, json.c_str());
        return c.next_publish(2000);
    }
    // "addr:id" of every target in registry order.
    static std::string targets() {
        std::string s;
        std::lock_guard<std::mutex> lock(public_blg_rhm.mutex);
        for (const auto& t : public_blg_rhm.device_blg_rhm)
            s += (s.empty() ? "" : " ") + std::to_string(t.deviceBlgInfor.address) + ":" + t.deviceBlgInfor.rhythmId;
        return s;
    }
};

TEST(BiorhythmTime, BothNotations) {
    const struct {
        const char* text;
        int hour, minute;
    } cases[] = {{"07:30", 7, 30}, {"7:5", 7, 5},   {"23:59", 23, 59}, {"25:10", 0, 0}, {"07:60", 0, 0},
                 {"-1:10", 0, 0},  {"ab:cd", 0, 0}, {"071E", 7, 30},   {"1700", 23, 0}, {"", 0, 0}};
    for (const auto& c : cases) {
        uint8_t h = 99, m = 99;
        biorhythm_parse_node_time(c.text, &h, &m);
        EXPECT_EQ(h, c.hour) << c.text;
        EXPECT_EQ(m, c.minute) << c.text;
    }
}

TEST_F(BiorhythmCmd, AnAddReplacesTheWholeScheduleAndJoinsExistingTargets) {
    Client c;
    ASSERT_TRUE(c.subscribe(kReply));
    EXPECT_NE(ask(c, add_schedule("a", "s1", out(5) + "," + out(6))).find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_NE(ask(c, add_schedule("b", "s2", out(9))).find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_EQ(targets(), "5:s1 6:s1 9:s2");
    // s1 again with other outputs: its old targets go; device 9 keeps its target and identity.
    EXPECT_NE(ask(c, add_schedule("c", "s1", out(7) + "," + out(9))).find("\"ack\":\ttrue"), std::string::npos);
    EXPECT_EQ(targets(), "9:s2 7:s1");
    // Outputs without a device type store nothing and leave s1 as it was.
    EXPECT_NE(ask(c, add_schedule("d", "s1", R"({"devType":"0000","address":8})")).find("\"ack\":\tfalse"),
              std::string::npos);
    EXPECT_EQ(targets(), "9:s2 7:s1");
}

TEST_F(BiorhythmCmd, SwitchingIsRefusedDuringABusSearch) {
    Client c;
    ASSERT_TRUE(c.subscribe(kReply));
    ASSERT_NE(ask(c, add_schedule("a", "s1", out(5))).find("\"ack\":\ttrue"), std::string::npos);
    mqttSearchBusFlag.store(1);
    for (const char* cmd : {R"({"cmd":"writeBiorhythm","msgId":"w","id":"s1"})",
                            R"({"cmd":"writeBiorhythmNode","msgId":"w","id":"s1","node":[{"nodeId":1}]})"}) {
        const std::string r = ask(c, cmd);
        EXPECT_NE(r.find("\"searchStatus\":\t2"), std::string::npos) << r;
    }
    {
        std::lock_guard<std::mutex> lock(public_blg_rhm.mutex);
        const auto& t = public_blg_rhm.device_blg_rhm.front();
        EXPECT_EQ(t.on_off, 1);
        EXPECT_EQ(t.blg_rhm_node.front().nodeOnoff, 1);
    }
    EXPECT_NE(ask(c, add_schedule("b", "s1", out(6))).find("\"ack\":\ttrue"), std::string::npos) << "an add is carried out";
    EXPECT_EQ(targets(), "6:s1");
}

}  // namespace
