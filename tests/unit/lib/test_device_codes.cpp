// The data-point bits, address-move steps and reset clean-up steps both programs share: the bit
// numbers are part of the control mask the command handlers decode, so none may shift.
#include <gtest/gtest.h>

#include "device/dpid_bits.h"
#include "device/recover_steps.h"
#include "device/reset_steps.h"

namespace {

// Pins the numeric values of three sets of shared codes: data-point bits, address-move steps and
// reset steps. Each bit is checked against a literal mask, the move steps against their arithmetic
// order, and the reset steps through a cleared state structure. Inserting or reordering an
// enumerator therefore fails here.
TEST(DeviceCodes, DataPointBitsKeepTheirPlaceInTheMask) {
    struct {
        dpid_bit_e bit;
        uint32_t mask;
    } cases[] = {
        {BIT_DPID_ONOFF, 0x1},         {BIT_DPID_DIMMER, 0x2},      {BIT_DPID_CCT, 0x8},
        {BIT_DPID_W, 0x20},            {BIT_DPID_AMBER, 0x40},      {BIT_DPID_UP, 0x80},
        {BIT_DPID_DOWN, 0x100},        {BIT_DPID_CCT_DOWN, 0x200},  {BIT_DPID_CCT_UP, 0x400},
        {BIT_DPID_STEP_UP, 0x800},     {BIT_DPID_STEP_DOWN, 0x1000}, {BIT_DPID_RGB, 0x2000},
        {BIT_DPID_R, 0x4000},          {BIT_DPID_G, 0x8000},        {BIT_DPID_B, 0x10000},
        {BIT_DPID_X, 0x20000},         {BIT_DPID_Y, 0x40000},
    };
    // Collects the masks already met, so a repeated bit is reported even if the table itself were
    // edited to match it.
    uint32_t seen = 0;
    for (const auto& c : cases) {
        // The enumerators are bit positions, not masks: BIT_DPID_CCT must be 3 to give 0x8. Bits 2
        // and 4 have no entry in the table.
        EXPECT_EQ(1u << c.bit, c.mask) << int(c.bit);
        EXPECT_EQ(seen & c.mask, 0u) << "two data points on one bit: " << int(c.bit);
        seen |= c.mask;
    }
}

TEST(DeviceCodes, EveryMoveStepIsFollowedByItsWait) {
    const moditfy_recover_e sends[] = {MODITFY_RECOVER_FIRST, MODITFY_RECOVER_SECOND, MODITFY_RECOVER_THREE,
                                       MODITFY_RECOVER_FOUR};
    const moditfy_recover_e waits[] = {MODITFY_RECOVER_FIRST_WAIT, MODITFY_RECOVER_SECOND_WAIT,
                                       MODITFY_RECOVER_THREE_WAIT, MODITFY_RECOVER_FOUR_WAIT};
    EXPECT_EQ(MODITFY_RECOVER_START, 0);
    for (int i = 0; i < 4; ++i) {
        // Sends are the odd numbers 1, 3, 5, 7 and waits the even ones after them, so adding one
        // to a send step reaches its wait; the end is then 9.
        EXPECT_EQ(sends[i], 1 + 2 * i);
        EXPECT_EQ(waits[i], sends[i] + 1);
    }
    EXPECT_EQ(MODITFY_RECOVER_END, MODITFY_RECOVER_FOUR_WAIT + 1);
}

TEST(DeviceCodes, AClearedResetRunStartsAtTheFirstGroup) {
    reset_state_t s{};
    s.step = RESET_SCENE_PAUSE;
    s.groupId = 16;
    s.sceneId = 7;
    s.tick = 3;
    s.delay = 49;
    s = reset_state_t{};  // how both reset loops end a run
    // Holds only while the first delete step has the value zero.
    EXPECT_EQ(s.step, RESET_DELETE_GROUP);
    EXPECT_EQ(s.groupId + s.sceneId + s.tick + s.delay, 0);
    EXPECT_EQ(RESET_SCENE_PAUSE, 4);
}

}  // namespace
