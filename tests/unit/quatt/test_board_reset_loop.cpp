// The DALI group and scene clean-up of a reset: its pace, its wait for the MCU link, and that a
// second reset in the same process does the whole clean-up again.
#include <gtest/gtest.h>

#include "board/board.h"
#include "dali/dali_cmd.h"

namespace {

// Calls until the clean-up reports done; -1 when it never does.
int calls_until_done(int limit = 10000) {
    for (int i = 1; i <= limit; ++i)
        if (reset_gateway_loop() == 1) return i;
    return -1;
}

}  // namespace

TEST(ResetGatewayLoop, EveryResetRunsTheWholeCleanUp) {
    gDaliCmdFlagObj.uartFrameFlag = 0;
    // 16 groups of 4 calls, 1 to leave the groups, a pause of 10, 16 scenes of 4, the final 50.
    const int expected = 16 * 4 + 1 + 10 + 16 * 4 + 50;
    EXPECT_EQ(calls_until_done(), expected);
    EXPECT_EQ(calls_until_done(), expected);
}

TEST(ResetGatewayLoop, WaitsForTheMcuLinkBeforeScenesAndBeforeFinishing) {
    gDaliCmdFlagObj.uartFrameFlag = 1;
    // Groups go out regardless; the step to the scenes waits for the link.
    for (int i = 0; i < 16 * 4 + 500; ++i) ASSERT_EQ(reset_gateway_loop(), 0);
    gDaliCmdFlagObj.uartFrameFlag = 0;
    for (int i = 0; i < 10 + 1; ++i) ASSERT_EQ(reset_gateway_loop(), 0);
    // Scenes: with the link busy each scene step returns at once to the next scene.
    gDaliCmdFlagObj.uartFrameFlag = 1;
    for (int i = 0; i < 16 * 2 + 500; ++i) ASSERT_EQ(reset_gateway_loop(), 0);
    gDaliCmdFlagObj.uartFrameFlag = 0;
    for (int i = 0; i < 49; ++i) ASSERT_EQ(reset_gateway_loop(), 0);
    EXPECT_EQ(reset_gateway_loop(), 1);
}
