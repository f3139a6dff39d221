// Transcript of a transport fault: a stalled line makes a write miss its 250 ms deadline, the
// port is reopened with the 1 s / 2 s / 4 s / 5 s back-off while it is gone, and once it is back
// the link probes the MCU again and writes as before.
#include <cerrno>
#include <chrono>

#include "transcript.h"

namespace {

using orvsim::Bytes;
using orvsim::pack_frame;

std::vector<uint64_t> times_of(const orvsim::Simulator& sim, const std::string& text) {
    std::vector<uint64_t> t;
    for (auto& l : sim.transcript())
        if (l.text == text) t.push_back(l.ms);
    return t;
}

}  // namespace

using transcript::LinkFixture;

TEST_F(LinkFixture, StalledLineTimesOutAndRecoversWithBackOff) {
    start_link(1500000, R"({"baud":1500000,"buses":[{"channel":1,"gear":[{"short":0,"level":0}]}]})");
    step("stall the line and unplug: a write times out, the link backs off");

    sim().stall(true);
    sim().unplug();
    const Bytes on = pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, 0x00, 0xFE});
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(uart_dali_write(on.data(), static_cast<uint16_t>(on.size())), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 240);
    EXPECT_LT(took, 1000);

    // While the recovery is pending, writes are refused and nothing is queued.
    errno = 0;
    EXPECT_EQ(uart_dali_write(on.data(), static_cast<uint16_t>(on.size())), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(uartTxFrameWrite(on.data(), static_cast<uint16_t>(on.size()), 4, 1), FRAME_RING_FAIL);
    EXPECT_EQ(initUartBaudFlag.load(), 0);

    const std::string attempt = "-- open attempt while unplugged";
    ASSERT_TRUE(wait_lines(attempt, 5, 16000));
    sim().replug();
    auto at = times_of(sim(), attempt);
    ASSERT_EQ(at.size(), 5u);
    const uint64_t expect_gap[] = {1000, 2000, 4000, 5000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(at[i + 1] - at[i], expect_gap[i] - 50) << "gap " << i;
        EXPECT_LE(at[i + 1] - at[i], expect_gap[i] + 700) << "gap " << i;
    }
    // The next attempt, 5 s later, finds the line and probes the MCU.
    step("plugged in again: the link probes and writes");
    ASSERT_TRUE(wait_lines("<< A8 8A FE 82", 1, 7000));
    for (int i = 0; i < 100 && !initUartBaudFlag.load(); ++i) usleep(10000);
    EXPECT_EQ(initUartBaudFlag.load(), 1);
    EXPECT_EQ(uart2_actual_baud.load(), 1500000);
    EXPECT_EQ(uart_dali_write(on.data(), static_cast<uint16_t>(on.size())), static_cast<int>(on.size()));
    ASSERT_TRUE(wait_lines("<< A2 2A 1F 02", 1, 1000));
    EXPECT_EQ(uartTxFrameWrite(on.data(), static_cast<uint16_t>(on.size()), 4, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< A2 2A 1F 02", 2, 1000));
    transcript::expect_golden(transcript::exchange(sim()));
}

// No serial port at start-up is a transport fault: the link keeps trying with the same back-off
// and comes up, probed, once the port appears.
TEST_F(LinkFixture, PortMissingAtStartUpIsRecoveredWhenItAppears) {
    frame_init();
    errno = 0;
    EXPECT_EQ(uart2_dali_init(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(initUartBaudFlag.load(), 0);
    start_sim(115200, R"({"buses":[{"channel":1,"gear":[{"short":0,"level":0}]}]})");
    ASSERT_TRUE(wait_lines("<< A8 8A FE 82", 1, 15000)) << transcript::join(transcript::exchange(sim()));
    for (int i = 0; i < 200 && !initUartBaudFlag.load(); ++i) usleep(10000);
    EXPECT_EQ(initUartBaudFlag.load(), 1);
    // Writes reach the MCU again.
    const Bytes on = pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, 0x00, 0xFE});
    EXPECT_EQ(uart_dali_write(on.data(), static_cast<uint16_t>(on.size())), static_cast<int>(on.size()));
    EXPECT_TRUE(wait_lines(">> " + orvsim::hex(on), 1, 2000));
}
