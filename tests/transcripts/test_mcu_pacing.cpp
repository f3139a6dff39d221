// Transcripts of the send thread's pacing against the MCU's queue acknowledgements: a short
// free room makes the frame go out again 500 ms later, at most twice; each frame has its own
// retries; an acknowledgement that comes too late is not taken for the next frame.
#include "dali/dali_cmd.h"
#include "transcript.h"

namespace {

using orvsim::AckConfig;
using orvsim::AckMode;
using orvsim::Bytes;
using orvsim::pack_frame;

Bytes dapc(uint8_t sa, uint8_t level) { return pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, uint8_t(sa << 1), level}); }

class Pacing : public transcript::LinkFixture {
protected:
    void SetUp() override {
        start_link(115200, R"({"buses":[{"channel":1,"gear":[{"short":0,"level":0},{"short":1,"level":0}]}]})");
    }
    void queue(const Bytes& f, uint16_t cmdSum = 4, uint8_t cmdType = 1) {
        ASSERT_EQ(uartTxFrameWrite(f.data(), static_cast<uint16_t>(f.size()), cmdSum, cmdType), FRAME_RING_OK);
    }
    std::vector<uint64_t> times_of(const Bytes& f) {
        std::vector<uint64_t> t;
        const std::string line = ">> " + orvsim::hex(f);
        for (auto& l : sim().transcript())
            if (l.text == line) t.push_back(l.ms);
        return t;
    }
    void ack(AckMode mode, uint16_t free, int short_count = -1, int delay_ms = 0) {
        AckConfig a;
        a.mode = mode;
        a.free = mode == AckMode::Short ? 512 : free;  // short: that room for short_count answers, then 512
        a.short_free = free;
        a.short_count = short_count;
        a.delay_ms = delay_ms;
        sim().set_ack(a);
    }
};

}  // namespace

TEST_F(Pacing, ShortFreeRoomResendsAfter500msAtMostTwice) {
    step("a queued frame the MCU never has room for: three attempts");
    ack(AckMode::Short, 2);  // less room than the 4 bytes the frame needs, every time
    const Bytes f = dapc(0, 100);
    queue(f);
    ASSERT_TRUE(wait_lines("<< ", 3, 4000));
    usleep(1200000);  // no fourth attempt
    auto t = times_of(f);
    ASSERT_EQ(t.size(), 3u);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], 550u) << i;  // 10 passes to the wait, 50 passes of retry pause
        EXPECT_LE(t[i] - t[i - 1], 1300u) << i;
    }
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Pacing, EachFrameHasItsOwnRetries) {
    step("a first frame refused twice, then taken");
    ack(AckMode::Short, 2, 2);  // two short answers, then enough room
    const Bytes a = dapc(0, 10);
    queue(a);
    ASSERT_TRUE(wait_lines("<< ", 3, 4000));
    usleep(300000);
    EXPECT_EQ(times_of(a).size(), 3u);
    // The retries of the first frame do not use up those of the second.
    step("a second frame refused once, then taken");
    ack(AckMode::Short, 2, 1);
    const Bytes b = dapc(1, 20);
    queue(b);
    ASSERT_TRUE(wait_lines("<< ", 5, 4000));
    usleep(300000);
    EXPECT_EQ(times_of(b).size(), 2u);
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Pacing, LateAcknowledgementIsNotTakenForTheNextFrame) {
    // The first frame's acknowledgement (no room) arrives after its wait has ended.
    step("a frame whose no-room acknowledgement comes late");
    ack(AckMode::Late, 0, -1, 700);
    const Bytes a = dapc(0, 30);
    queue(a);
    ASSERT_TRUE(wait_lines("<< ", 1, 2000));
    // Taken in by the dispatcher while no frame waits for it (the MCU's acknowledgements carry no
    // sequence, so one still on the line when the next frame goes out cannot be told apart).
    for (int i = 0; i < 200 && !mcuResFlag.load(); ++i) usleep(5000);
    ASSERT_EQ(mcuResFlag.load(), 1);
    ack(AckMode::None, 0);
    step("the next frame, not acknowledged: sent once");
    const Bytes b = dapc(1, 40);
    queue(b);
    ASSERT_TRUE(wait_lines(">> " + orvsim::hex(b), 1, 1000));
    usleep(1300000);
    // Had the stale "no room" been taken for it, the second frame would have been resent.
    EXPECT_EQ(times_of(b).size(), 1u);
    EXPECT_EQ(times_of(a).size(), 1u);
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Pacing, SceneDataPackageWaitsLongerForItsSecondWrite) {
    // cmdType 2 with more than 64 bytes: the second write comes 200 passes (2 s) after the first.
    Bytes many{0x00, 0x01};
    for (int i = 0; i < 33; ++i) {
        many.push_back(0x01);
        many.push_back(static_cast<uint8_t>(0x40 + i % 16));
    }
    const Bytes f = pack_frame(0xA3, 0x3A, 0x1F02, many);
    queue(f, static_cast<uint16_t>(many.size()), 2);
    ASSERT_TRUE(wait_lines("<< ", 2, 4000));
    auto t = times_of(f);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], 1900u);
    EXPECT_LE(t[1] - t[0], 3500u);
}

// A search that takes the link while a queued frame is in progress must not leave the
// in-progress flag up for the whole search: deferred replies and the reset clean-up wait on it.
// The held frame goes on once the search lets go.
TEST_F(Pacing, SearchHoldingTheLinkLetsTheInProgressFlagFall) {
    const Bytes f = dapc(0, 40);
    queue(f, 80, 2);  // written again 2 s after the first write
    ASSERT_TRUE(wait_lines(">> " + orvsim::hex(f), 1, 2000));
    dali_search_bus_exclusive_set(1);
    EXPECT_EQ(gDaliCmdFlagObj.uartFrameFlag.load(), 1);
    bool fell = false;
    for (int i = 0; i < 300 && !fell; ++i) {
        fell = gDaliCmdFlagObj.uartFrameFlag.load() == 0;
        if (!fell) usleep(10000);
    }
    EXPECT_TRUE(fell);
    EXPECT_EQ(times_of(f).size(), 1u);  // nothing of the queue while the search has the link
    dali_search_bus_exclusive_set(0);
    ASSERT_TRUE(wait_lines(">> " + orvsim::hex(f), 2, 5000));
}
