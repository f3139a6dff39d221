// The single-bus DT1 query round: it waits out its idle passes, pauses while any of the busy
// flags is set, and then sends the eighteen queries to one online unit per pass in (channel,
// short address) order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/shared_setup.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "emergency/emergency.h"

namespace {

std::atomic<uint8_t> dali_cmd_flag_class::*const kBusyFlags[] = {
    &dali_cmd_flag_class::upgradeMcuFlag,   &dali_cmd_flag_class::mqttContrlFlag,
    &dali_cmd_flag_class::uartFrameFlag,    &dali_cmd_flag_class::onlineSearchDevice,
    &dali_cmd_flag_class::keyResetFlag,     &dali_cmd_flag_class::panelContrlFlag,
    &dali_cmd_flag_class::sensorContrlFlag,
    &dali_cmd_flag_class::getDeviceParamerFlag};

// Queued frames as text: the address byte and the query (with the timing selector for 0xF2).
std::vector<std::string> drain() {
    std::vector<std::string> out;
    uint8_t f[256];
    uint16_t size = 0, cmdSum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(f, &size, &cmdSum, &type) == 1) {
        EXPECT_EQ(f[0], 0xA1);
        EXPECT_EQ(f[1], 0x1A);
        EXPECT_EQ(f[2] << 8 | f[3], 0x2002);
        EXPECT_EQ(cmdSum, 1);
        EXPECT_EQ(type, 1);
        const uint16_t len = static_cast<uint16_t>(f[4] << 8 | f[5]);
        const uint8_t* p = f + 6;
        char b[32];
        if (len == 6)
            std::snprintf(b, sizeof b, "ch%u %02X %02X", p[1], p[4], p[5]);
        else if (len == 8 && p[2] == 0xA3 && p[7] == 0xF2)
            std::snprintf(b, sizeof b, "ch%u %02X F2/%u", p[1], p[6], p[3]);
        else
            std::snprintf(b, sizeof b, "len %u", len);
        out.push_back(b);
    }
    return out;
}

std::vector<std::string> queries(unsigned ch, unsigned addr) {
    std::vector<std::string> out;
    char b[32];
    for (unsigned op : {0xF1, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFC}) {
        std::snprintf(b, sizeof b, "ch%u %02X %02X", ch, 2 * addr + 1, op);
        out.push_back(b);
    }
    for (unsigned d = 0; d < 8; ++d) {
        std::snprintf(b, sizeof b, "ch%u %02X F2/%u", ch, 2 * addr + 1, d);
        out.push_back(b);
    }
    return out;
}

class EmergencyQueryRound : public ::testing::Test {
protected:
    void SetUp() override {
        frame_ring_set_profile(mx_ring_profile());
        frame_init();
        dali_cmd_flags_clear();
        emergency_device_query_timer_route();  // this program's side, set once
        emergency_query_round_reset();
        public_emergency_clear(public_emergency);
        // Added out of order: the round goes by short address.
        for (auto [ch, a] : {std::pair<uint8_t, uint8_t>{0, 40}, {0, 9}, {0, 2}})
            ASSERT_EQ(dali_emergency_online_device_add(public_emergency, ch, a), 0);
    }
    void TearDown() override {
        public_emergency_clear(public_emergency);
        emergency_query_round_reset();
        dali_cmd_flags_clear();
    }
    // Runs passes; true when none of them queued anything.
    bool quiet(int passes) {
        for (int i = 0; i < passes; ++i) emergency_device_query_timer_route();
        return drain().empty();
    }
    // Each busy flag alone holds the round back for some passes.
    bool quiet_while_busy() {
        for (auto flag : kBusyFlags) {
            (gDaliCmdFlagObj.*flag) = 1;
            const bool q = quiet(5);
            (gDaliCmdFlagObj.*flag) = 0;
            if (!q) return false;
        }
        return true;
    }
};

TEST_F(EmergencyQueryRound, SweepsEveryUnitInOrderAfterTheIdlePassesAndPausesWhileBusy) {
    ASSERT_TRUE(quiet(2999));
    // Busy passes neither count nor send.
    ASSERT_TRUE(quiet_while_busy());
    emergency_device_query_timer_route();
    EXPECT_EQ(drain(), queries(0, 2));
    ASSERT_TRUE(quiet_while_busy());
    emergency_device_query_timer_route();
    EXPECT_EQ(drain(), queries(0, 9));
    emergency_device_query_timer_route();
    EXPECT_EQ(drain(), queries(0, 40));
    // No unit follows: the sweep ends and the idle count starts again.
    ASSERT_TRUE(quiet(1 + 2999));
    emergency_device_query_timer_route();
    EXPECT_EQ(drain(), queries(0, 2));
}

}  // namespace
