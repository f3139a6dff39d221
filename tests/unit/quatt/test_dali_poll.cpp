// Background polling runtime: the presence table and its confirmation rule, status queries with
// and without presence reports, the background bank read in 2-byte steps, and the hold-off
// after control traffic. Time is passed in, so every deadline is exact.
#include <gtest/gtest.h>

#include <vector>

#include "dali/dali_poll.h"
#include "testutil/mcu_frames.h"

namespace {

// An A4 4A frame as the receiver hands it over: code, length, payload.
std::vector<uint8_t> frame(uint16_t cmd, std::vector<uint8_t> payload) {
    return mcu_frame_inner(cmd, payload);
}
void observe(const std::vector<uint8_t>& f) { poll_observe_reply_frame(f.data(), static_cast<uint16_t>(f.size())); }
void presence(uint8_t ch, uint8_t addr, uint8_t kind, uint8_t state) {
    observe(frame(0x1401, {0x00, ch, addr, kind, state}));
}
uint8_t confirmed(uint8_t ch, int kind, uint8_t addr, uint32_t* revision = nullptr) {
    poll_presence_snapshot_t s{};
    poll_presence_snapshot(&s);
    if (revision) *revision = s.revision;
    return s.state[ch][kind][addr];
}

class DaliPoll : public ::testing::Test {
protected:
    void SetUp() override { poll_runtime_reset(); }
    void TearDown() override { poll_runtime_reset(); }
};

TEST_F(DaliPoll, AbsentIsConfirmedAtTheSecondAwaitedReportPresentAtOnce) {
    poll_status_begin(0, 2 * 5 + 1, 1000);
    presence(0, 5, 2, 1);
    EXPECT_EQ(confirmed(0, 0, 5), POLL_PRESENCE_UNKNOWN);  // one absent report may be a lost answer
    presence(0, 5, 2, 1);
    EXPECT_EQ(confirmed(0, 0, 5), POLL_PRESENCE_UNKNOWN);  // not awaited any more
    poll_status_begin(0, 2 * 5 + 1, 2000);
    presence(0, 5, 2, 1);
    EXPECT_EQ(confirmed(0, 0, 5), POLL_PRESENCE_ABSENT);
    uint32_t before = 0, after = 0;
    confirmed(0, 0, 5, &before);
    presence(0, 5, 2, 2);
    EXPECT_EQ(confirmed(0, 0, 5, &after), POLL_PRESENCE_PRESENT);
    EXPECT_EQ(after, before + 1);
    // Input devices have their own half of the table.
    presence(0, 5, 3, 2);
    EXPECT_EQ(confirmed(0, 1, 5), POLL_PRESENCE_PRESENT);
    EXPECT_EQ(poll_presence_supported(0), 1);
    EXPECT_EQ(poll_presence_supported(1), 0);
}

TEST_F(DaliPoll, PausedReportsChangeNothingAndPausingClearsTheTable) {
    presence(2, 7, 2, 2);
    uint32_t r0 = 0, r1 = 0;
    ASSERT_EQ(confirmed(2, 0, 7, &r0), POLL_PRESENCE_PRESENT);
    poll_presence_set_paused(1);
    EXPECT_EQ(confirmed(2, 0, 7, &r1), POLL_PRESENCE_UNKNOWN);
    EXPECT_EQ(r1, r0 + 1);
    presence(2, 8, 2, 2);
    EXPECT_EQ(confirmed(2, 0, 8), POLL_PRESENCE_UNKNOWN);
    poll_presence_set_paused(0);
    presence(2, 8, 2, 2);
    EXPECT_EQ(confirmed(2, 0, 8), POLL_PRESENCE_PRESENT);
    // Reports out of range are ignored.
    for (auto f : {frame(0x1401, {0x00, 4, 1, 2, 2}), frame(0x1401, {0x00, 0, 64, 2, 2}),
                   frame(0x1401, {0x00, 0, 1, 4, 2}), frame(0x1401, {0x00, 0, 1, 2})})
        observe(f);
    EXPECT_EQ(confirmed(0, 0, 1), POLL_PRESENCE_UNKNOWN);
}

TEST_F(DaliPoll, StatusQueryResults) {
    // Without presence reports: the reply counter tells.
    poll_status_begin(1, 0x07, 1000);
    EXPECT_EQ(poll_status_result(1, 0x07, 1500), 0);
    observe(frame(0x2000, {0x00, 1, 0x07, 0x90, 0x04}));
    EXPECT_EQ(poll_status_result(1, 0x07, 1600), 1);
    poll_status_begin(1, 0x07, 2000);
    EXPECT_EQ(poll_status_result(1, 0x07, 4999), 0);
    EXPECT_EQ(poll_status_result(1, 0x07, 5000), -1);  // gear: no answer in 3 s
    poll_input_status_begin(1, 0x09, 6000);
    EXPECT_EQ(poll_status_result(1, 0x09, 9000), -2);  // input device: timed out
    observe(frame(0x3000, {0x00, 1, 0x09, 0xFE, 0x30, 0x00}));
    poll_input_status_begin(1, 0x09, 10000);
    observe(frame(0x3000, {0x00, 1, 0x09, 0xFE, 0x30, 0x00}));
    EXPECT_EQ(poll_status_result(1, 0x09, 10001), 1);
    EXPECT_EQ(poll_status_result(1, 0x0B, 10001), 0);  // no such query

    // With presence reports the MCU's report decides.
    presence(3, 63, 2, 2);
    poll_status_begin(3, 2 * 4 + 1, 1000);
    EXPECT_EQ(poll_status_result(3, 9, 3999), 0);
    EXPECT_EQ(poll_status_result(3, 9, 4000), -2);
    poll_status_begin(3, 9, 5000);
    presence(3, 4, 2, 2);
    EXPECT_EQ(poll_status_result(3, 9, 5001), 1);
    poll_status_begin(3, 9, 6000);
    presence(3, 4, 2, 1);
    EXPECT_EQ(poll_status_result(3, 9, 6001), -1);
}

TEST_F(DaliPoll, BankReadGoesInTwoByteSteps) {
    ASSERT_EQ(poll_bank_start(0, 0x03, 203, 4, 7), 1);
    EXPECT_EQ(poll_bank_busy(), 1);
    EXPECT_EQ(poll_bank_start(0, 0x05, 203, 4, 7), 0);  // one read at a time
    const uint8_t data[7] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8};
    std::vector<std::pair<int, int>> steps;
    uint64_t now = 1000;
    poll_bank_request_t rq{};
    while (poll_bank_next(now, 0, &rq)) {
        steps.push_back({rq.offset, rq.length});
        EXPECT_EQ(poll_bank_next(now, 0, &rq), 0);  // nothing more while a step is in flight
        observe(frame(0x2281, [&] {
            std::vector<uint8_t> p = {0x00, 0, 0x03, 0xC5, 203, rq.offset, rq.length};
            for (int i = 0; i < rq.length; ++i) p.push_back(data[rq.offset - 4 + i]);
            return p;
        }()));
        now += 100;
    }
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{4, 2}, {6, 2}, {8, 2}, {10, 1}}));
    poll_bank_data_t res{};
    ASSERT_EQ(poll_bank_take_result(&res), 1);
    EXPECT_EQ(res.length, 7);
    EXPECT_EQ(res.data[5], 0x03);
    EXPECT_EQ(res.data[6], 0xE8);
    EXPECT_EQ(poll_bank_busy(), 0);
    EXPECT_EQ(poll_bank_take_result(&res), 0);
}

TEST_F(DaliPoll, BankReadEndsOnAShortAnswerOrATimeOutAndRefusesBadRequests) {
    poll_bank_request_t rq{};
    ASSERT_EQ(poll_bank_start(0, 0x03, 205, 3, 26), 1);
    ASSERT_EQ(poll_bank_next(0, 0, &rq), 1);
    observe(frame(0x2281, {0x00, 0, 0x03, 0xC5, 205, 3, 1, 0xAA}));  // 1 byte where 2 were asked
    EXPECT_EQ(poll_bank_busy(), 0);

    ASSERT_EQ(poll_bank_start(0, 0x03, 205, 3, 26), 1);
    ASSERT_EQ(poll_bank_next(0, 0, &rq), 1);
    observe(frame(0x2281, {0x00, 0, 0x05, 0xC5, 205, 3, 2, 1, 2}));  // another device's answer is no answer
    EXPECT_EQ(poll_bank_next(2999, 0, &rq), 0);
    EXPECT_EQ(poll_bank_busy(), 1);
    EXPECT_EQ(poll_bank_next(3000, 0, &rq), 0);  // the step timed out: the read is over
    EXPECT_EQ(poll_bank_busy(), 0);

    EXPECT_EQ(poll_bank_start(0, 0x03, 203, 4, 31), 0);
    EXPECT_EQ(poll_bank_start(0, 0x03, 203, 250, 7), 0);
    EXPECT_EQ(poll_bank_start(4, 0x03, 203, 4, 7), 0);
    EXPECT_EQ(poll_bank_start(0, 0x02, 203, 4, 7), 0);  // not a short-address byte
    EXPECT_EQ(poll_bank_start(0, 0x03, 203, 4, 0), 0);
}

TEST_F(DaliPoll, NoStepWithin500msOfControlNorWhileTheCallerIsBusy) {
    poll_bank_request_t rq{};
    ASSERT_EQ(poll_bank_start(1, 0x01, 203, 4, 7), 1);
    poll_control_activity(10000);
    EXPECT_EQ(poll_background_ready(10499), 0);
    EXPECT_EQ(poll_bank_next(10499, 0, &rq), 0);
    EXPECT_EQ(poll_background_ready(10500), 1);
    EXPECT_EQ(poll_bank_next(10500, 1, &rq), 0);  // a queued frame waits, or a control runs
    EXPECT_EQ(poll_bank_next(10500, 0, &rq), 1);
    // A cancel ends the read, but the step in flight still runs out before a new one may start.
    poll_bank_cancel();
    EXPECT_EQ(poll_bank_start(1, 0x01, 205, 3, 26), 0);
    EXPECT_EQ(poll_bank_next(13500, 0, &rq), 0);
    EXPECT_EQ(poll_bank_start(1, 0x01, 205, 3, 26), 1);
}

}  // namespace
