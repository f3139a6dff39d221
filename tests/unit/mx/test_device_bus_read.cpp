// The single-bus lamp walks and input-device set-up, stepped call by call with the frames
// captured and the reply bits set by hand as the reply decoder sets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_bus_read.h"
#include "device/device_duplicate.h"
#include "device_support.h"

namespace {

using namespace devtest;

size_t sent_with(uint16_t cmd) {
    size_t n = 0;
    for (const Sent& s : sent()) n += s.cmd() == cmd;
    return n;
}

class Walks : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        device_bus_read_reset_for_test();
        recover_reset_for_test();
    }
    void TearDown() override {
        device_bus_read_reset_for_test();
        recover_reset_for_test();
        Fixture::TearDown();
    }
    // Calls until the walk reports completion; the lamps in answering get their reply bit the
    // call after their query.
    template <typename Step>
    int calls_to_finish(Step step, const std::vector<public_device_t*>& answering, bool param = false) {
        for (int calls = 1; calls < 200; ++calls) {
            const size_t before = sent().size();
            if (step() > 0) return calls;
            if (sent().size() > before)
                for (public_device_t* r : answering) (param ? r->paramerInit : r->gearInitFlag) = 1;
        }
        return -1;
    }
};

TEST_F(Walks, CallsPerLampFollowTheirAnswersAndLimits) {
    // No gear: done at once, nothing sent.
    EXPECT_EQ(device_onoff_init(), 1);
    EXPECT_EQ(device_parameter_init(1), 1);
    EXPECT_TRUE(sent().empty());

    public_device_t* quick = add(0x0101, 1);
    EXPECT_EQ(calls_to_finish(device_onoff_init, {quick}), 2);  // send, reply seen
    clear_sent();
    quick->onoffline = 1;
    EXPECT_EQ(calls_to_finish(device_onoff_init, {}), 11);  // send, ten waits
    EXPECT_EQ(sent_with(0x7091), 1u);

    // Parameters only for lamps found new; a colour-temperature lamp waits 20 calls, a dimmer 10.
    quick->_dev_source_state_ = FROM_DATEBASE;
    public_device_t* cct = add(0x0102, 2);
    cct->_dev_source_state_ = FROM_NEW_INSERT;
    clear_sent();
    EXPECT_EQ(calls_to_finish([] { return device_parameter_init(1); }, {}), 1 + 1 + 20);  // pass, send, 20 waits
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].frame.size(), 76u);
    quick->_dev_source_state_ = FROM_NEW_INSERT;
    cct->_dev_source_state_ = FROM_DATEBASE;
    EXPECT_EQ(calls_to_finish([] { return device_parameter_init(1); }, {}), 1 + 10 + 1);  // send, 10 waits, pass

    // An address listed as duplicate is left out of the status walks, not of the level read.
    duplicate_addr_t e{};
    e.address = 1;
    std::snprintf(e.devType, sizeof e.devType, "dali");
    public_duplicate_addr_add(e, 0, 0);
    clear_sent();
    calls_to_finish(device_status_init, {cct});
    EXPECT_EQ(sent_with(0x2101), 1u);  // only the lamp at 2
    clear_sent();
    calls_to_finish(get_all_gear_cur_status_init, {quick, cct});
    EXPECT_EQ(sent_with(0x2101), 2u);
}

TEST_F(Walks, ARecordRemovedBetweenStepsRestartsTheWalk) {
    add(0x0101, 1);
    add(0x0101, 2);
    add(0x0101, 3);
    ASSERT_EQ(device_onoff_init(), 0);  // lamp 1 asked
    public_device_t* first = find(0x0101, 1);
    first->gearInitFlag = 1;
    ASSERT_EQ(device_onoff_init(), 0);  // lamp 1 done; the walk stands on it
    delete_public_device_database(dev(0x0101, 1), 0);
    clear_sent();
    // The record it stood on has gone: the walk starts over with what is there.
    int calls = 0;
    while (device_onoff_init() == 0 && ++calls < 100) {
    }
    EXPECT_LT(calls, 100);
    EXPECT_EQ(sent_with(0x7091), 2u);
}

TEST(WalkFrames, QueriesByLampType) {
    uint8_t f[96];
    ASSERT_EQ(build_status_query(3, f), 14);
    EXPECT_EQ(hex(Bytes(f, f + 10)), "A1 1A 70 91 00 04 66 90 07 90");
    const struct {
        uint16_t type;
        const char* tk;
        int batch;
    } cases[] = {{0x0100, "07 00", 40}, {0x0101, "06 00", 40}, {0x0102, "08 02", 76}, {0x0103, "08 60", 76},
                 {0x0104, "08 01", 60}, {0x0105, "08 80", 76}, {0x0106, "08 A0", 76}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(build_level_query(c.type, 3, f), 17);
        EXPECT_EQ(hex(Bytes(f, f + 13)), std::string("A1 1A 21 01 00 07 00 00 07 ") + c.tk + " A0 00");
        EXPECT_EQ(build_parameter_batch(c.type, 3, f, sizeof f), c.batch);
    }
    EXPECT_EQ(build_level_query(0x0201, 3, f), 0);
    EXPECT_EQ(build_parameter_batch(0x0201, 3, f, sizeof f), 0);
    ASSERT_EQ(build_group_query(3, f), 20);
    EXPECT_EQ(hex(Bytes(f, f + 16)), "A1 1A 70 85 00 0A 03 01 00 00 00 02 07 C0 07 C1");
}

TEST_F(Walks, UnknownMotionSensorIsSwitchedOnWithItsEventFilter) {
    public_device_t* s = add(0x0201, 4);
    s->mDeviceInfor.instanceNo = 1;
    s->mDeviceIotData.status = 0;
    dali2_device_sync_init();
    std::vector<std::string> frames;
    for (const Sent& x : sent()) frames.push_back(hex(Bytes(x.frame.begin() + 6, x.frame.end() - 4)));
    // Event scheme 2, enable the instance, event filter 31; then, as it has no stored set, the
    // default hold, report, dead time, coverage and sensitivity.
    EXPECT_EQ(frames, (std::vector<std::string>{"00 03 C1 30 02 09 01 67 09 01 67", "00 02 09 01 62 09 01 62",
                                                "00 03 C1 30 1F 09 01 68 09 01 68", "00 03 C1 30 00 09 01 21 09 01 21",
                                                "00 03 C1 30 03 09 01 22 09 01 22", "00 03 C1 30 03 09 01 23 09 01 23",
                                                "00 03 C1 30 03 09 01 25 09 01 25", "00 03 C1 30 0A 09 01 26 09 01 26"}));
    EXPECT_EQ(s->mDeviceIotData.status, 1);
}

}  // namespace
