// Gateway switches of the single-bus program through the real broker: a switch the gateway
// database refuses to store answers false and leaves the running switch as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "broker_support.h"
#include "common/timer.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/temp_root.h"

namespace {

// Both switches start on and are asked to go off twice, first while SQLite refuses writes and then
// with writes allowed. The getter of the running value is read beside each reply, so answer and
// state are checked together. Replies are compared as whole text, so set_reply has to match the
// tabs, line breaks and member order of the printed JSON.
std::string set_reply(const std::string& cmd, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "Res\",\n\t\"gwSn\":\t\"SN0003\",\n\t\"msgId\":\t\"m\",\n\t\"ack\":\t" +
           (ack ? "true" : "false") + "\n}";
}

TEST(GatewaySwitches, AStoreThatFailsAnswersFalseAndKeepsTheRunningSwitch) {
    TempRoot root;
    logFrameInit();
    ASSERT_EQ(mxtest::serve_as("SN0003"), 0);
    gateway_db_init();
    ASSERT_NE(gwSql, nullptr);
    mxtest::Client c;
    struct sw {
        const char* cmd;
        uint8_t (*get)();
    } switches[] = {{"setGatewayPoll", get_gateway_poll_enable},
                    {"setGatewayEnergyGather", get_gateway_energy_gather_enable}};
    const std::string req_off = "\",\"msgId\":\"m\",\"enable\":false}";
    // query_only makes SQLite refuse writes on this connection while reads go on, so the store
    // fails inside the real command and can be allowed again below.
    ASSERT_EQ(sqlite3_exec(gwSql, "pragma query_only=1", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& s : switches) {
        // The switch must be on beforehand: the request is to turn it off, so a value of 0 here
        // could not show that the refused store left it alone.
        ASSERT_EQ(s.get(), 1) << s.cmd;
        MqttMessageHandle(c.client, ("{\"cmd\":\"" + std::string(s.cmd) + req_off).c_str());
        EXPECT_EQ(c.next_publish(), set_reply(s.cmd, false));
        EXPECT_EQ(s.get(), 1) << s.cmd;
    }
    ASSERT_EQ(sqlite3_exec(gwSql, "pragma query_only=0", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& s : switches) {
        MqttMessageHandle(c.client, ("{\"cmd\":\"" + std::string(s.cmd) + req_off).c_str());
        EXPECT_EQ(c.next_publish(), set_reply(s.cmd, true));
        EXPECT_EQ(s.get(), 0) << s.cmd;
    }
    sqlite3_close(gwSql);
    // Cleared after the close so that later code in this process does not use a closed handle.
    gwSql = nullptr;
}

}  // namespace
