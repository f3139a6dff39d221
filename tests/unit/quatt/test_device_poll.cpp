// Presence and online polling: the walk through the registry with its online and offline
// changes, presence-table changes, energy gathering by the local time, the busy rules and the
// read-back of a relative control. The frames the walk sends are captured; answers are fed to
// the polling runtime as the MCU receiver would; the clocks are the test's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/dali_poll.h"
#include "dali/frame_ring.h"
#include "device/device_decode.h"
#include "device/device_poll.h"
#include "device_fixture.h"
#include "energy/energy.h"
#include "testutil/temp_root.h"
#include "testutil/mcu_frames.h"

namespace {

std::vector<std::vector<uint8_t>> sent;  // frames written (direct or background)
std::vector<std::vector<uint8_t>> banks;  // background bank reads: channel, address byte, bank, offset, length
uint64_t clock_offset = 0;
struct tm fake_tm;

int capture_write(const uint8_t* f, uint16_t n, uint8_t) {
    sent.emplace_back(f, f + n);
    return n;
}
int capture_direct(const uint8_t* f, uint16_t n) {
    sent.emplace_back(f, f + n);
    return n;
}
int capture_bank(uint8_t ch, uint8_t a, uint8_t bank, uint8_t off, uint8_t len) {
    banks.push_back({ch, a, bank, off, len});
    return 1;
}
const dali_cmd_ops_t cmd_ops = {capture_direct, capture_write, nullptr, capture_bank, nullptr, nullptr, nullptr, nullptr};
uint64_t fake_now() { return poll_monotonic_ms() + clock_offset; }
void fake_local(struct tm* out) { *out = fake_tm; }
const device_poll_ops_t poll_ops = {fake_now, fake_local};

void observe(std::vector<uint8_t> payload, uint16_t cmd) {
    const std::vector<uint8_t> f = mcu_frame_inner(cmd, payload);
    poll_observe_reply_frame(f.data(), static_cast<uint16_t>(f.size()));
}

bool is_status_query(const std::vector<uint8_t>& f) { return f.size() == 14 && f[2] == 0x20 && f[3] == 0x00 && f[9] == 0x90; }
bool is_input_query(const std::vector<uint8_t>& f) { return f.size() == 15 && f[2] == 0x30 && f[3] == 0x00; }

class DevicePoll : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        devtest::start_device_side();
        poll_runtime_reset();
        device_poll_reset();
        sent.clear();
        banks.clear();
        clock_offset = 0;
        fake_tm = tm{};
        fake_tm.tm_year = 2026 - 1900;
        fake_tm.tm_mon = 5;
        fake_tm.tm_mday = 10;
        fake_tm.tm_hour = 8;
        fake_tm.tm_min = 10;
        dali_cmd_ops_set(&cmd_ops);
        device_poll_ops_set(&poll_ops);
    }
    void TearDown() override {
        dali_cmd_ops_set(nullptr);
        device_poll_ops_set(nullptr);
        gDaliCmdFlagObj.deleteHandleFlag = 0;
        gDaliCmdFlagObj.mqttContrlFlag = 0;
        devtest::registry_drop();
        devtest::db_close();
    }
    channel_device_t* add_gear(uint16_t ch, uint16_t addr, uint16_t type = DEV_TYPE_DIMMER) {
        insert_bus_device_public(devtest::gear(type, ch, addr), device_parame_t{}, device_data_class{}, 2);
        channel_device_t* d = devtest::find(ch, type, addr);
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        d->onoffline = 1;
        d->mDeviceData.recordYear = 2026;
        d->mDeviceData.recordMon = 6;
        d->mDeviceData.recordDay = 10;
        d->mDeviceData.recordHour = 8;
        return d;
    }
    // Steps until the walk has sent the next status query; the result bits seen on the way.
    uint16_t to_next_query(int limit = 200) {
        uint16_t bits = 0;
        const size_t before = count_queries();
        for (int i = 0; i < limit && count_queries() == before; ++i) bits |= get_device_onoffline_route().bakType;
        return bits;
    }
    size_t count_queries() const {
        size_t n = 0;
        for (auto& f : sent) n += is_status_query(f) || is_input_query(f);
        return n;
    }
    // One visit of gear (ch, addr): its query is answered or not; the result of the answer step.
    device_status_bak_t visit(uint8_t ch, uint8_t addr, bool answer) {
        to_next_query();
        clock_offset = 0;
        if (answer) observe({0x00, ch, static_cast<uint8_t>(2 * addr + 1), 0x90, 0x00}, 0x2000);
        else clock_offset = POLL_REPLY_DEADLINE_MS;
        device_status_bak_t r = get_device_onoffline_route();
        clock_offset = 0;
        return r;
    }
    TempRoot root_;
};

TEST_F(DevicePoll, TwoMissesReportOfflineOnceAndTheNextAnswerOnline) {
    channel_device_t* d = add_gear(0, 3);
    struct Row {
        bool answer;
        uint16_t bits;
        uint8_t value;
        uint8_t online;
    };
    const Row rows[] = {
        {true, 0, 0, 1},                     // answering: nothing to report
        {false, 0, 0, 1},                    // one miss: still online
        {false, POLL_BAK_ONOFFLINE, 0, 0},   // the second: offline, reported
        {false, 0, 0, 0},                    // further misses report nothing
        {false, 0, 0, 0},
        {true, POLL_BAK_ONOFFLINE, 1, 1},    // back: online, reported
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n++);
        device_status_bak_t r = visit(0, 3, row.answer);
        EXPECT_EQ(r.bakType & POLL_BAK_ONOFFLINE, row.bits);
        if (row.bits) {
            EXPECT_EQ(r.value[0], row.value);
            EXPECT_EQ(r.mDeviceInfor.mDevAddr, 3);
        }
        EXPECT_EQ(d->onoffline, row.online);
    }
}

TEST_F(DevicePoll, OnAPresenceChannelMissedAnswersNeverSetOffline) {
    channel_device_t* d = add_gear(1, 4);
    observe({0x00, 1, 60, 2, 2}, 0x1401);  // the MCU of channel 1 reports presence
    for (int i = 0; i < 4; ++i) {
        device_status_bak_t r = visit(1, 4, false);
        EXPECT_EQ(r.bakType & POLL_BAK_ONOFFLINE, 0);
    }
    EXPECT_EQ(d->onoffline, 1);
    // The presence table decides: two absent reports to awaited queries, one change reported.
    for (int i = 0; i < 2; ++i) {
        poll_status_begin(1, 9, poll_monotonic_ms());
        observe({0x00, 1, 4, 2, 1}, 0x1401);
    }
    device_status_bak_t p = get_dali_presence_change();
    EXPECT_EQ(p.bakType, POLL_BAK_ONOFFLINE);
    EXPECT_EQ(p.value[0], 0);
    EXPECT_EQ(d->onoffline, 0);
    EXPECT_EQ(get_dali_presence_change().bakType, 0);  // the same snapshot has nothing more
    observe({0x00, 1, 4, 2, 2}, 0x1401);
    p = get_dali_presence_change();
    EXPECT_EQ(p.bakType, POLL_BAK_ONOFFLINE);
    EXPECT_EQ(p.value[0], 1);
}

TEST_F(DevicePoll, InputDeviceIsAskedOncePerWalk) {
    for (uint8_t inst = 0; inst < 2; ++inst)
        insert_bus_device_public(devtest::input(DEV_TYPE_MOTION, 0, 6, inst, 2), device_parame_t{},
                                 device_data_class{}, 2);
    clock_offset = POLL_REPLY_DEADLINE_MS;  // no answer: each query runs out at once
    uint16_t bits = 0;
    for (int i = 0; i < 20 && !(bits & POLL_BAK_ROUND_END); ++i) bits |= get_device_onoffline_route().bakType;
    ASSERT_TRUE(bits & POLL_BAK_ROUND_END);
    ASSERT_EQ(sent.size(), 1u);  // the second instance's address was asked already
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 2, sent[0].begin() + 11),
              (std::vector<uint8_t>{0x30, 0x00, 0x00, 0x05, 0x00, 0x00, 13, 0xFE, 0x30}));
    // The next walk asks it again.
    for (int i = 0; i < 3; ++i) get_device_onoffline_route();
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(DevicePoll, EnergyWithoutCounterAnswersIsEstimatedByTheMinute) {
    struct Row {
        uint8_t dimmer;
        float maxPower, standbyPower;
        int minutes;
        double wh;
    };
    const Row rows[] = {{50, 60, 0, 6, 3.0}, {0, 60, 0.5f, 12, 0.1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wh);
        channel_device_t* d = add_gear(2, 5);
        {
            std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
            d->mDeviceData.dimmer = row.dimmer;
            d->device_paramer.maxPower = row.maxPower;
            d->device_paramer.standbyPower = row.standbyPower;
            d->mDeviceData.timeOpen = 10;
        }
        fake_tm.tm_min = 10 + row.minutes;
        visit(2, 5, true);
        ASSERT_FALSE(banks.empty());
        EXPECT_EQ(banks.back(), (std::vector<uint8_t>{2, 11, 203, 4, 7}));
        device_status_bak_t energy{};
        for (int i = 0; i < 20 && !(energy.bakType & POLL_BAK_ENERGY); ++i) energy = get_device_onoffline_route();
        ASSERT_TRUE(energy.bakType & POLL_BAK_ENERGY);
        EXPECT_NEAR(energy.hourEnergy, row.wh, 1e-6);
        EXPECT_NEAR(energy.yearEnergy, row.wh, 1e-6);
        EXPECT_EQ(energy.clearEnergyFlag, CLEAR_DEFUALT_FLAG);
        EXPECT_EQ(banks.back(), (std::vector<uint8_t>{2, 11, 205, 3, 26}));  // then the diagnostics
        devtest::registry_drop();
        device_poll_reset();
        banks.clear();
    }
}

TEST_F(DevicePoll, PeriodsStartAfreshAndTheFirstGatheringKeepsTheLoadedTotals) {
    channel_device_t* d = add_gear(0, 1);
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        d->mDeviceData.recordYear = 0;  // no gathering yet
        d->mDeviceIotData.energyWrite = 4;
        d->mDeviceIotData.dayEnergy = 40;
        d->mDeviceIotData.monthEnergy = 400;
        d->mDeviceIotData.yearEnergy = 4000;
    }
    auto gather = [&] {
        visit(0, 1, true);
        {
            std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
            d->energyFlag = 17;  // the counter answered, with nothing used
            d->mDeviceIotData.energyNew = 0;
        }
        device_status_bak_t r{};
        for (int i = 0; i < 20 && !(r.bakType & POLL_BAK_ENERGY); ++i) r = get_device_onoffline_route();
        return r;
    };
    device_status_bak_t r = gather();
    EXPECT_EQ(r.clearEnergyFlag, CLEAR_YEAR_FLAG);
    EXPECT_EQ(r.hourEnergy, 4);  // what was loaded at start-up is not lost
    EXPECT_EQ(r.yearEnergy, 4000);
    struct Step {
        int hour, day, mon, year;
        uint8_t flag;
        double hourE, dayE, monE, yearE;
    };
    const Step steps[] = {{9, 10, 5, 126, CLEAR_HOUR_FLAG, 0, 40, 400, 4000},
                          {9, 11, 5, 126, CLEAR_DAY_FLAG, 0, 0, 400, 4000},
                          {9, 11, 6, 126, CLEAR_MON_FLAG, 0, 0, 0, 4000},
                          {9, 11, 6, 127, CLEAR_YEAR_FLAG, 0, 0, 0, 0}};
    for (const Step& s : steps) {
        fake_tm.tm_hour = s.hour;
        fake_tm.tm_mday = s.day;
        fake_tm.tm_mon = s.mon;
        fake_tm.tm_year = s.year;
        r = gather();
        EXPECT_EQ(r.clearEnergyFlag, s.flag);
        EXPECT_EQ(r.hourEnergy, s.hourE);
        EXPECT_EQ(r.dayEnergy, s.dayE);
        EXPECT_EQ(r.monthEnergy, s.monE);
        EXPECT_EQ(r.yearEnergy, s.yearE);
    }
}

TEST_F(DevicePoll, BusyRulesEndADeletionsPauseAndRegistryChangesRestartTheWalk) {
    add_gear(0, 1);
    add_gear(0, 2);
    gDaliCmdFlagObj.deleteHandleFlag = 1;
    EXPECT_EQ(get_device_onoffline_route().bakType, POLL_BAK_IDLE);
    // The route ends a deletion's pause, so the next round walks again; a key reset's flag is its own.
    EXPECT_EQ(gDaliCmdFlagObj.deleteHandleFlag.load(), 0);
    gDaliCmdFlagObj.keyResetFlag = 1;
    EXPECT_EQ(get_device_onoffline_route().bakType, POLL_BAK_IDLE);
    EXPECT_EQ(gDaliCmdFlagObj.keyResetFlag.load(), 1);
    gDaliCmdFlagObj.keyResetFlag = 0;
    // A control in progress holds the walk where it is, with nothing sent.
    gDaliCmdFlagObj.mqttContrlFlag = 1;
    EXPECT_EQ(get_device_onoffline_route().bakType, 0);
    EXPECT_TRUE(sent.empty());
    gDaliCmdFlagObj.mqttContrlFlag = 0;
    visit(0, 1, true);
    to_next_query();
    EXPECT_EQ(sent.back()[8], 5);  // the walk reached address 2
    // A device deleted mid-walk: the walk starts again at the first device.
    add_gear(0, 7);
    delete_public_device_database(devtest::gear(DEV_TYPE_DIMMER, 0, 2));
    to_next_query();
    EXPECT_EQ(sent.back()[8], 3);
}

TEST_F(DevicePoll, ReadBackOfASilentDeviceIsGivenUpAndTheNextTaken) {
    deviceStatusFrameInit();
    const uint8_t a[7] = {0x01, 0x02, 0x00, 0x00, 4, 0x08, 0x02};  // colour-temperature gear 0/4
    const uint8_t b[7] = {0x01, 0x01, 0x00, 0x01, 9, 0x06, 0x00};  // dimmer 1/9
    ASSERT_EQ(deviceStatusFrameWrite(a, sizeof a), FRAME_RING_OK);
    ASSERT_EQ(deviceStatusFrameWrite(b, sizeof b), FRAME_RING_OK);
    get_device_data_from_bus();
    get_device_data_from_bus();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 2, sent[0].begin() + 13),
              (std::vector<uint8_t>{0x21, 0x01, 0x00, 0x07, 0x00, 0x00, 9, 0x08, 0x02, 0xA0, 0x00}));
    EXPECT_EQ(get_status_from_bus_flag.load(), 1);
    for (int i = 0; i < 10; ++i) get_device_data_from_bus();
    EXPECT_EQ(get_status_from_bus_flag.load(), 0);
    get_device_data_from_bus();
    get_device_data_from_bus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(sent[1].begin() + 2, sent[1].begin() + 13),
              (std::vector<uint8_t>{0x21, 0x01, 0x00, 0x07, 0x00, 0x01, 19, 0x06, 0x00, 0xA0, 0x00}));
}

}  // namespace
