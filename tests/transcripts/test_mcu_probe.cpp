// Transcripts of the link start-up: the version probe at 115200 baud, the fall-back to
// 1,500,000 baud, and a silent MCU that leaves the link unconfirmed but running.
#include <cerrno>

#include "transcript.h"

using transcript::LinkFixture;

TEST_F(LinkFixture, SilentMcuProbesThreeTimesAtEachRateAndStaysOpen) {
    start_sim(115200);
    sim().set_silent(true);
    sim().clear_transcript();
    step("start the link against a silent MCU: three probes at each rate");
    errno = 0;
    EXPECT_EQ(uart2_dali_init(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(uart2_actual_baud.load(), 1500000);
    transcript::expect_golden(transcript::exchange(sim()));
    // The threads stay: a second call reports the same state at once.
    errno = 0;
    EXPECT_EQ(uart2_dali_init(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // An MCU that starts answering later confirms the link without a restart.
    sim().set_silent(false);
    sim().set_baud(1500000);
    ASSERT_GE(read_mcu_sw_ver(), 0);
    EXPECT_TRUE(wait_lines("<< A8 8A FE 82", 1, 2000));
    for (int i = 0; i < 100 && !initUartBaudFlag.load(); ++i) usleep(10000);
    EXPECT_EQ(initUartBaudFlag.load(), 1);
}

TEST_F(LinkFixture, McuAt1500000IsFoundAfterThreeSecondsAt115200) {
    start_sim(1500000);
    sim().clear_transcript();
    step("start the link against an MCU at 1500000 baud");
    EXPECT_EQ(uart2_dali_init(), 0);
    EXPECT_EQ(uart2_actual_baud.load(), 1500000);
    EXPECT_EQ(initUartBaudFlag.load(), 1);
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(LinkFixture, McuAt115200AnswersTheFirstProbe) {
    start_sim(115200);
    sim().clear_transcript();
    step("start the link against an MCU at 115200 baud");
    EXPECT_EQ(uart2_dali_init(), 0);
    EXPECT_EQ(uart2_actual_baud.load(), 115200);
    transcript::expect_golden(transcript::exchange(sim()));
}
