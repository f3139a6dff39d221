// Poll route of the single-bus registry, step by step with the frames it writes captured, the
// replies fed through the real dispatcher, and both clocks injected: presence (misses, one
// offline report, a transmission in between), energy estimates and metered differences, the
// period roll, and the records the route skips or writes.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/timer.h"
#include "dali/dali_dispatch.h"
#include "dali/uart.h"
#include "device/device_poll.h"
#include "device_support.h"
#include "testutil/mcu_frames.h"

namespace {

using devtest::Bytes;

uint64_t g_mono = 0;
time_t g_local = 0;

void deal(uint16_t cmd, const Bytes& p) {
    Bytes f = mcu_frame_inner(cmd, p);
    dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3);
}

time_t local(int year, int mon, int day, int hour, int min) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_isdst = -1;
    return mktime(&t);
}

class Poll : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        dali_dispatch_set_sinks(uart_dali_program_sinks());
        uart_dali_reset_for_test();
        g_mono = 1000;
        g_local = local(2026, 3, 10, 8, 15);
        device_poll_set_clock([] { return g_mono; });
        device_set_clock([] { return g_local; });
        device_poll_reset_for_test();
        set_gateway_energy_gather_enable(0);
        read_device_init_flag = 1;
    }
    void TearDown() override {
        set_gateway_energy_gather_enable(1);
        device_poll_set_clock(nullptr);
        dali_dispatch_set_sinks(nullptr);
        devtest::Fixture::TearDown();
    }
    // Steps until a frame goes out (or n steps); the frames written.
    std::vector<std::string> step_until_frame(int n = 20) {
        const size_t before = devtest::sent().size();
        for (int i = 0; i < n && devtest::sent().size() == before; ++i) bits_ |= get_device_onoffline_route().bakType;
        std::vector<std::string> out;
        const auto all = devtest::sent();
        for (size_t i = before; i < all.size(); ++i) out.push_back(devtest::hex(all[i].frame));
        return out;
    }
    device_status_bak_t step() {
        const device_status_bak_t r = get_device_onoffline_route();
        bits_ |= r.bakType;
        return r;
    }
    uint16_t bits_ = 0;
};

TEST_F(Poll, AnsweringLampStaysOnlineSilentLampGoesOfflineOnce) {
    public_device_t* lamp = add(0x0101, 1);
    EXPECT_EQ(step_until_frame(), (std::vector<std::string>{"A1 1A 70 91 00 04 66 90 03 90 1F 28 0D 13"}));
    deal(0x7091, {0x66, 0x90, 0x03, 0x04});
    step();
    EXPECT_TRUE(bits_ & POLL_BAK_ROUND_END);
    EXPECT_EQ(lamp->deviceOnoffCount, 0);
    EXPECT_EQ(lamp->onoffline, 1);

    // No answer: a miss per 500 ms; the third marks it offline, reported once.
    int offline = 0;
    for (int q = 0; q < 5; ++q) {
        ASSERT_EQ(step_until_frame().size(), 1u) << q;
        EXPECT_EQ(step().bakType & POLL_BAK_OFFLINE, 0) << "waits before 500 ms";
        g_mono += 500;
        const device_status_bak_t r = step();
        if (r.bakType & POLL_BAK_OFFLINE) {
            ++offline;
            EXPECT_EQ(q, 2);
            EXPECT_EQ(r.value[0], 0);
            EXPECT_EQ(r.mDeviceInfor.mDevAddr, 1);
        }
    }
    EXPECT_EQ(offline, 1);
    EXPECT_EQ(lamp->onoffline, 0);
    EXPECT_EQ(lamp->cheakFlag, 1);
    EXPECT_EQ(lamp->deviceOnoffCount, 3);
    // The next answer brings it back.
    step_until_frame();
    deal(0x7091, {0x66, 0x90, 0x03, 0x00});
    step();
    EXPECT_EQ(lamp->onoffline, 1);
    EXPECT_EQ(lamp->deviceOnoffCount, 0);
}

TEST_F(Poll, TransmissionBetweenQueryAndAnswerRepeatsTheQueryWithoutAMiss) {
    public_device_t* lamp = add(0x0101, 1);
    ASSERT_EQ(step_until_frame().size(), 1u);
    const uint8_t other[] = {0xA1, 0x1A, 0x06, 0x03, 0x00, 0x04, 0x00, 0x01, 0x03, 0x05, 0x00, 0x00, 0x0D, 0x13};
    uart_dali_write(other, sizeof other);  // a control went out meanwhile
    g_mono += 600;
    step();
    EXPECT_EQ(lamp->deviceOnoffCount, 0);
    EXPECT_EQ(step_until_frame(), (std::vector<std::string>{"A1 1A 70 91 00 04 66 90 03 90 1F 28 0D 13"}))
        << "the same lamp is asked again";
}

TEST_F(Poll, SkipsWhatIsNotAWiredLampAndWritesPendingParameters) {
    add(0x0201, 4);          // input device: online, never queried
    add(0x0101, 2, 5);       // radio node: not on the wired bus
    public_device_t* lamp = add(0x0102, 3);
    snprintf(lamp->mDeviceInfor.uniqueSn, sizeof lamp->mDeviceInfor.uniqueSn, "%s", "00112233445566AA");
    lamp->updateParamerFlag = 1;
    lamp->updatCCTStepFlag = 1;
    lamp->device_paramer.cctStep = 7;
    lamp->device_paramer.maxBrightness = 800;
    const auto frames = step_until_frame();
    EXPECT_EQ(frames, (std::vector<std::string>{"A1 1A 70 91 00 04 66 90 07 90 DF 2A 0D 13"}));
    EXPECT_EQ(lamp->updateParamerFlag, 0);
    EXPECT_EQ(lamp->updatCCTStepFlag, 0);
    device_paramer_t stored{};
    ASSERT_EQ(get_device_paramer_from_db(lamp->mDeviceInfor, &stored), 1);
    EXPECT_EQ(stored.maxBrightness, 800);
}

// While commands flow (any control, search, parameter read or update flag) the route sends
// nothing; the next idle step starts the cycle again from the first lamp.
TEST_F(Poll, HoldsBackWhileTheBusIsBusy) {
    add(0x0101, 1);
    add(0x0101, 2);
    step_until_frame();
    deal(0x7091, {0x66, 0x90, 0x03, 0x04});
    step();  // the first lamp done, the second is next
    for (auto* flag : {&gDaliCmdFlagObj.mqttContrlFlag, &gDaliCmdFlagObj.deviceContrlFlag,
                       &gDaliCmdFlagObj.uartFrameFlag, &gDaliCmdFlagObj.getDeviceParamerFlag,
                       &gDaliCmdFlagObj.onlineSearchDevice, &gDaliCmdFlagObj.upgradeMcuFlag}) {
        flag->store(1);
        const size_t before = devtest::sent().size();
        for (int i = 0; i < 5; ++i) step();
        EXPECT_EQ(devtest::sent().size(), before);
        EXPECT_EQ(gDaliCmdFlagObj.resetGetStatusFlag.load(), 1);
        flag->store(0);
    }
    EXPECT_EQ(step_until_frame(), (std::vector<std::string>{"A1 1A 70 91 00 04 66 90 03 90 1F 28 0D 13"}))
        << "the cycle starts again at the first lamp";
}

TEST_F(Poll, EmptyRegistryEndsTheCycleAtOnce) { EXPECT_EQ(get_device_onoffline_route().bakType, POLL_BAK_ROUND_END); }

// With energy collection on: the energy query, the estimate without an answer, the metered
// difference with one, the period roll, then the alarm query.
TEST_F(Poll, EnergyEstimatesMeteredDifferencesAndPeriods) {
    set_gateway_energy_gather_enable(1);
    public_device_t* lamp = add(0x0101, 1);
    lamp->mDeviceData.dimmer = 50;
    lamp->device_paramer.maxPower = 10.0f;
    auto cycle = [&](bool meterAnswers, uint64_t meter) {
        device_status_bak_t energy{};
        EXPECT_EQ(step_until_frame().size(), 1u);  // status query
        deal(0x7091, {0x66, 0x90, 0x03, 0x04});
        auto q = step_until_frame();
        EXPECT_EQ(q, (std::vector<std::string>{"A1 1A 70 92 00 05 34 CB 04 07 03 C2 6B 0D 13"}));
        if (meterAnswers) {
            Bytes p{0x03, 0x34, 0xCB, 0x04, 0x00};
            for (int i = 5; i >= 0; --i) p.push_back(static_cast<uint8_t>(meter >> (8 * i)));
            deal(0x7092, p);
        }
        for (int i = 0; i < 12 && !(energy.bakType & POLL_BAK_ENERGY); ++i) energy = step();
        EXPECT_TRUE(energy.bakType & POLL_BAK_ENERGY);
        const auto alarm = devtest::sent().back();
        EXPECT_EQ(devtest::hex(alarm.frame), "A1 1A 70 92 00 05 35 CD 04 19 03 2A 5F 0D 13");
        for (int i = 0; i < 8 && !(bits_ & POLL_BAK_ROUND_END); ++i) step();
        bits_ = 0;
        return energy;
    };
    device_status_bak_t r = cycle(false, 0);
    EXPECT_DOUBLE_EQ(r.hourEnergy, 0.0) << "the first estimate only starts the interval";
    g_mono += 30 * 60 * 1000;  // 30 minutes at 50 % of 10 W
    r = cycle(false, 0);
    EXPECT_DOUBLE_EQ(r.hourEnergy, 2.5);
    EXPECT_DOUBLE_EQ(r.dayEnergy, 2.5);
    EXPECT_DOUBLE_EQ(r.monthEnergy, 2.5);
    EXPECT_DOUBLE_EQ(r.yearEnergy, 2.5);
    EXPECT_EQ(r.clearEnergyFlag, 0);

    // A metered difference is real energy, even one above 100 Wh after a long pause.
    cycle(true, 1000);  // baseline
    g_mono += 2 * 3600 * 1000;
    r = cycle(true, 1150);
    EXPECT_DOUBLE_EQ(r.hourEnergy, 152.5);

    // A new hour starts the hour counter again; a new month the day and month counters.
    g_local = local(2026, 3, 10, 9, 0);
    r = cycle(false, 0);
    EXPECT_EQ(r.clearEnergyFlag, CLEAR_HOUR_FLAG);
    EXPECT_LT(r.hourEnergy, 1.0);
    EXPECT_DOUBLE_EQ(r.dayEnergy, 152.5 + r.hourEnergy);
    g_local = local(2026, 4, 1, 9, 5);
    r = cycle(false, 0);
    EXPECT_EQ(r.clearEnergyFlag, CLEAR_MON_FLAG);
    EXPECT_DOUBLE_EQ(r.monthEnergy, r.hourEnergy);
    EXPECT_DOUBLE_EQ(r.yearEnergy > 150.0, true);
}

TEST_F(Poll, TheAlarmWaitGivesUpAfterFiveSteps) {
    set_gateway_energy_gather_enable(1);
    add(0x0101, 1);
    add(0x0101, 2);
    step_until_frame();
    deal(0x7091, {0x66, 0x90, 0x03, 0x04});
    step_until_frame();  // energy query, never answered
    device_status_bak_t energy{};
    for (int i = 0; i < 12 && !(energy.bakType & POLL_BAK_ENERGY); ++i) energy = step();
    ASSERT_EQ(devtest::hex(devtest::sent().back().frame), "A1 1A 70 92 00 05 35 CD 04 19 03 2A 5F 0D 13");
    g_mono += 10000;
    uart_dali_reset_for_test();  // the alarm query is not outstanding: only the route's own count runs
    const size_t before = devtest::sent().size();
    int steps = 0;
    while (devtest::sent().size() == before && steps < 20) {
        step();
        ++steps;
    }
    EXPECT_EQ(steps, 6) << "five steps of waiting, then the next lamp's status query";
    EXPECT_EQ(devtest::hex(devtest::sent().back().frame).substr(0, 29), "A1 1A 70 91 00 04 66 90 05 90");
}

TEST_F(Poll, EnergyCollectionOffSendsOnlyStatusQueries) {
    add(0x0101, 1);
    add(0x0101, 2);
    for (int c = 0; c < 2; ++c) {
        step_until_frame();
        deal(0x7091, {0x66, 0x90, static_cast<uint8_t>(devtest::sent().back().frame[8]), 0x04});
        step();
    }
    for (const auto& s : devtest::sent()) EXPECT_EQ(s.cmd(), 0x7091);
    EXPECT_TRUE(bits_ & POLL_BAK_ROUND_END);
}

}  // namespace
