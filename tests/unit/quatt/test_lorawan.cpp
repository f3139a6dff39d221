// The LoRa concentrator self-test against the register file under a temporary root, with the
// reset script in the working directory: a chip fresh from reset passes, and test 2 writes values
// of each field's range other than its reset value; a wrong reset value, a missing chip or a
// failed script fail it, and a failed test leaves the next one free to connect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/lorawan.h"
#include "board_support.h"
#include "platform/lora_hal.h"
#include "testutil/board_chips.h"
#include "testutil/temp_root.h"

namespace {

constexpr const char* kChip = "/dev/spidev2.0";
constexpr const char* kReset = "/dev/spidev2.0.reset";

class LoraSelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        old_cwd = cwd ? cwd : "/";
        free(cwd);
        ASSERT_EQ(chdir(root.dir().c_str()), 0);
        set_script(0);
        root.write(kReset, lora_reset_image());
        root.write(kChip, std::string(16, '\xEE'));  // whatever the chip held before its reset
    }
    void TearDown() override { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }
    // The script resets the chip: its registers take their reset values (a missing chip stays so).
    void set_script(int start_status) {
        const std::string reset = start_status ? "exit " + std::to_string(start_status)
                                               : "[ -f '" + root.path(kReset) + "' ] && cp '" + root.path(kReset) +
                                                     "' '" + root.path(kChip) + "'; exit 0";
        stubs.add("resetLora.sh", 0, "if [ \"$1\" = start ]; then " + reset + "; fi");
    }
    std::string chip() const { return root.read(kChip); }
    TempRoot root;
    CommandStubs stubs{root.dir()};
    std::string old_cwd;
};

int32_t field_value(const std::string& img, const lgw_reg_s& r) {
    int32_t v = (static_cast<uint8_t>(img[r.addr]) >> r.offs) & ((1 << r.leng) - 1);
    if (r.sign && (v & (1 << (r.leng - 1)))) v -= 1 << r.leng;
    return v;
}

}  // namespace

TEST_F(LoraSelfTest, AChipFreshFromResetPassesWithValuesInEachFieldsRange) {
    ASSERT_EQ(lorawan_read_reg(), 0);
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"resetLora.sh start", "resetLora.sh stop"}));
    const std::string img = chip();
    for (uint16_t i = 2; i < LGW_TOTAL_REGS; ++i) {
        const lgw_reg_s& r = loregs[i];
        const int32_t v = field_value(img, r);
        if (r.rdon) {
            EXPECT_EQ(v, r.dflt) << i;
            continue;
        }
        if (!r.chck) continue;
        EXPECT_NE(v, r.dflt) << i;
        if (r.leng == 1) continue;  // its other value
        const int32_t range = (r.leng >= 8 ? 255 : (1 << r.leng) - 1) / (r.sign ? 2 : 1);
        EXPECT_GE(v, 0) << i;
        // A 2-bit signed field has one value to draw: its maximum is written instead.
        EXPECT_LT(v, range < 2 ? 2 : range) << i;
    }
    EXPECT_EQ(field_value(img, loregs[0]), kLgwChipVersion);
    EXPECT_EQ(field_value(img, loregs[1]), 0);  // the reset pulse is left alone
}

TEST_F(LoraSelfTest, AWrongResetValueFailsTest1WithoutWritingAndTheNextTestConnectsAgain) {
    std::string faulty = lora_reset_image();
    faulty[0x0100 + 4 * 9] = 0x01;
    root.write(kReset, faulty);
    EXPECT_EQ(lorawan_read_reg(), -1);
    EXPECT_EQ(chip(), faulty);
    EXPECT_EQ(stubs.lines().back(), "resetLora.sh stop");
    root.write(kReset, lora_reset_image());
    EXPECT_EQ(lorawan_read_reg(), 0);
}

TEST_F(LoraSelfTest, AMissingOrForeignChipOrAFailedResetFails) {
    std::string foreign = lora_reset_image();
    foreign[0] = 0x20;
    root.write(kReset, foreign);
    EXPECT_EQ(lorawan_read_reg(), -1);
    std::remove(root.path(kReset).c_str());
    std::remove(root.path(kChip).c_str());
    EXPECT_EQ(lorawan_read_reg(), -1);
    root.write(kReset, lora_reset_image());
    set_script(1);
    const size_t before = stubs.lines().size();
    EXPECT_EQ(lorawan_read_reg(), -1);
    EXPECT_EQ(stubs.lines().size(), before + 1);  // start only
    EXPECT_FALSE(root.exists(kChip));
}
