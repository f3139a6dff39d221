// Transcripts of the single-bus MCU link against the simulator in its single-bus variant: the
// version exchange that confirms the MCU, direct and queued frames with their pacing, resends
// after the MCU reports too little queue room (counted per frame), and recovery from a stalled
// and from a hung-up port. Golden files: tests/transcripts/golden/mx_*.txt.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "transcripts/golden.h"

namespace {

using orvsim::Bytes;

std::string g_version;
const dali_dispatch_sinks_t kSinks = [] {
    dali_dispatch_sinks_t s{};
    s.set_mcu_version = [](const char* v) { g_version = v; };
    return s;
}();


const char* kBus = R"({"buses":[{"channel":0,"gear":[{"short":0,"level":0},{"short":1,"level":0}]}]})";

Bytes dapc(uint8_t sa, uint8_t level) {
    return orvsim::pack_frame(0xA1, 0x1A, 0x1F02, {0x00, 0x01, static_cast<uint8_t>(sa << 1), level});
}

class MxLink : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVANTIK_TEST_UART_INIT_WAIT_US", "0", 1);
        orvsim::SimOptions o;
        o.link = root_.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        o.ver_major = 1;
        o.ver_minor = 39;
        sim_ = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim_->load_json(kBus, &err)) << err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        frame_init();
        dali_cmd_flags_clear();
        dali_dispatch_set_sinks(&kSinks);
        g_version.clear();
        ASSERT_EQ(uart_dali_init(o.link.c_str()), 0);
        usleep(50000);
        sim_->clear_transcript();
    }
    void TearDown() override {
        uart_dali_stop();
        dali_dispatch_set_sinks(nullptr);
        if (sim_) sim_->stop();
    }
    bool wait_lines(const std::string& prefix, size_t n, int ms) {
        return sim_->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                size_t k = 0;
                for (const auto& l : lines) k += l.text.compare(0, prefix.size(), prefix) == 0;
                return k >= n;
            },
            ms);
    }
    std::vector<uint64_t> times_of(const std::string& prefix) {
        std::vector<uint64_t> t;
        for (const auto& l : sim_->transcript())
            if (l.text.compare(0, prefix.size(), prefix) == 0) t.push_back(l.ms);
        return t;
    }
    // A "-- " line in the transcript saying what the test does next.
    void step(const std::string& what) {
        steps_.push_back("-- " + what);
        sim_->note(what);
    }
    // Frames and the test's own steps (the simulator's other notes left out).
    std::vector<std::string> frames_only() {
        std::vector<std::string> out;
        for (const auto& l : sim_->transcript_text())
            if (l.compare(0, 3, ">> ") == 0 || l.compare(0, 3, "<< ") == 0 ||
                std::find(steps_.begin(), steps_.end(), l) != steps_.end())
                out.push_back(l);
        return out;
    }
    std::vector<std::string> steps_;
    uint8_t level(uint8_t sa) {
        uint8_t l = 0;
        sim_->with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
        return l;
    }
    int queue(const Bytes& f, uint16_t cmdSum, uint8_t type) {
        return uartTxFrameWrite(f.data(), static_cast<uint16_t>(f.size()), cmdSum, type);
    }
    int write(const Bytes& f) { return uart_dali_write(f.data(), f.size()); }

    TempRoot root_;
    std::unique_ptr<orvsim::Simulator> sim_;
};

TEST_F(MxLink, VersionAnswerConfirmsTheMcu) {
    step("ask the MCU for its version");
    read_mcu_sw_ver();
    ASSERT_TRUE(wait_lines("<< A8 8A FE 82", 1, 2000));
    for (int i = 0; i < 100 && g_version.empty(); ++i) usleep(10000);
    EXPECT_EQ(g_version, "1.39");
    EXPECT_EQ(gDaliCmdFlagObj.OTA_ACK_FLAG.load(), 1);
    transcript::expect_golden(sim_->transcript_text());
}

TEST_F(MxLink, DirectAndQueuedFramesArePaced) {
    step("clear the MCU queue, then a direct write: level 200 to short address 0");
    dali_clear_fifo();
    ASSERT_EQ(write(dapc(0, 200)), 14);
    ASSERT_TRUE(wait_lines("<< ", 1, 1000));
    EXPECT_EQ(level(0), 200);
    step("two queued one-command frames, paced");
    ASSERT_EQ(queue(dapc(1, 100), 1, 1), FRAME_RING_OK);
    ASSERT_EQ(queue(dapc(0, 0), 1, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< ", 3, 2000));
    usleep(100000);
    EXPECT_EQ(level(1), 100);
    EXPECT_EQ(level(0), 0);
    const auto t = times_of(">> A1 1A 1F 02");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(t[2] - t[1], 50u) << "a one-command frame holds the next back for its pacing";

    // A scene batch goes out twice, 2 s apart.
    step("a scene batch, written twice");
    const Bytes scene = orvsim::pack_frame(0xA1, 0x1A, 0x1F02, {0x00, 0x02, 0x01, 0x10, 0x03, 0x10});
    ASSERT_EQ(queue(scene, 2, 2), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines(">> A1 1A 1F 02 00 06", 2, 4000));
    const auto s = times_of(">> A1 1A 1F 02 00 06");
    EXPECT_GE(s[1] - s[0], 1900u);
    EXPECT_LE(s[1] - s[0], 2600u);
    transcript::expect_golden(sim_->transcript_text());
}

TEST_F(MxLink, RefusedFramesAreResentAndDroppedAtTheSecondRefusal) {
    // The first acknowledgement reports no room: the frame goes again after 500 ms.
    orvsim::AckConfig a;
    a.mode = orvsim::AckMode::Short;
    a.short_free = 0;
    a.short_count = 1;
    sim_->set_ack(a);
    step("a frame refused once: sent again");
    ASSERT_EQ(queue(dapc(0, 50), 1, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< ", 2, 3000));
    auto t = times_of(">> A1 1A 1F 02 00 04 00 01 00 32");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], 500u);

    // The next frame is refused too and is still resent (refusals count per frame, so the
    // refusal of the frame before does not count against it); refused again, it is dropped.
    a.short_count = 2;  // two short answers in all, one of them already sent
    sim_->set_ack(a);
    step("the next frame refused twice: sent twice, then dropped");
    ASSERT_EQ(queue(dapc(1, 60), 1, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines(">> A1 1A 1F 02 00 04 00 01 02 3C", 2, 3000));
    ASSERT_TRUE(wait_lines("<< ", 4, 3000));
    usleep(800000);
    // Refused twice: not sent a third time.
    EXPECT_EQ(times_of(">> A1 1A 1F 02 00 04 00 01 02 3C").size(), 2u);
    transcript::expect_golden(frames_only());
}

TEST_F(MxLink, StalledAndHungUpPortsRecover) {
    sim_->stall(true);
    Bytes f = dapc(0, 10);
    int failed = 0;
    for (int i = 0; i < 4000 && !failed; ++i) failed = write(f) == 0;
    EXPECT_TRUE(failed) << "a stalled line fails the write instead of blocking the link";
    sim_->stall(false);
    usleep(300000);
    EXPECT_EQ(write(dapc(0, 20)), 14);
    ASSERT_TRUE(sim_->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& l) {
            for (const auto& x : l)
                if (x.text.rfind(">> A1 1A 1F 02 00 04 00 01 00 14", 0) == 0) return true;
            return false;
        },
        3000));

    sim_->hangup();
    usleep(1200000);
    sim_->replug();
    usleep(1500000);  // the link opens the port again within a second or two
    sim_->clear_transcript();
    step("after a hang-up and re-plug: a direct write goes out");
    EXPECT_EQ(write(dapc(1, 30)), 14);
    ASSERT_TRUE(wait_lines("<< ", 1, 2000));
    EXPECT_EQ(level(1), 30);
    transcript::expect_golden(frames_only());
}

}  // namespace
