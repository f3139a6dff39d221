// The LoRa concentrator access against its register file under a temporary root: the version
// check at connect, one connection at a time, and field reads and writes within their bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform/lora_hal.h"
#include "testutil/board_chips.h"
#include "testutil/temp_root.h"

namespace {

constexpr const char* kChip = "/dev/spidev2.0";

// The connection outlives a fixture object, so TearDown drops it: a test that ended connected
// would make the next test's lgw_connect fail. Where nothing is connected, the error from
// lgw_disconnect is ignored.
class LoraHal : public ::testing::Test {
protected:
    void SetUp() override { root.write(kChip, lora_reset_image()); }
    void TearDown() override { lgw_disconnect(); }
    TempRoot root;
};

// Finds a field by its address and lowest bit, so the tests do not depend on the order of the
// table. With no match it returns LGW_TOTAL_REGS, an index that lgw_reg_r refuses, so a missing
// field shows up as a failed read.
uint16_t index_of(uint16_t addr, uint8_t offs) {
    for (uint16_t i = 0; i < LGW_TOTAL_REGS; ++i)
        if (loregs[i].addr == addr && loregs[i].offs == offs) return i;
    return LGW_TOTAL_REGS;
}

}  // namespace

TEST(LoraTable, FieldsStayInTheirByteAndNeverOverlap) {
    std::set<std::pair<uint16_t, int>> bits;
    for (uint16_t i = 0; i < LGW_TOTAL_REGS; ++i) {
        const lgw_reg_s& r = loregs[i];
        ASSERT_GE(r.leng, 1) << i;
        ASSERT_LE(r.offs + r.leng, 8) << i;
        // Each field claims its bits one by one, and insert reports false for a bit already taken.
        // A field with offs 4 and leng 3 claims bits 4, 5 and 6 of its address.
        for (int b = r.offs; b < r.offs + r.leng; ++b) EXPECT_TRUE(bits.insert({r.addr, b}).second) << i;
    }
    // The table holds one entry more than LGW_TOTAL_REGS, and its zero length marks the end.
    EXPECT_EQ(loregs[LGW_TOTAL_REGS].leng, 0);
    EXPECT_TRUE(loregs[0].rdon);
    EXPECT_FALSE(loregs[1].chck);
}

TEST_F(LoraHal, ConnectChecksTheVersionAndAllowsOneConnection) {
    EXPECT_EQ(lgw_connect(LGW_COM_SPI, "/dev/spidev9.0"), LGW_REG_ERROR);
    std::string wrong = lora_reset_image();
    // Only the first byte differs from the reset image, and that is enough for the connect to be
    // refused. The refusal must not count as a connection, or the connect with the restored image
    // below would fail too.
    wrong[0] = 0x11;
    root.write(kChip, wrong);
    EXPECT_EQ(lgw_connect(LGW_COM_SPI, kChip), LGW_REG_ERROR);
    root.write(kChip, lora_reset_image());
    ASSERT_EQ(lgw_connect(LGW_COM_SPI, kChip), LGW_REG_SUCCESS);
    EXPECT_EQ(lgw_connect(LGW_COM_SPI, kChip), LGW_REG_ERROR);
    ASSERT_EQ(lgw_disconnect(), LGW_REG_SUCCESS);
    EXPECT_EQ(lgw_disconnect(), LGW_REG_ERROR);
    int32_t v = 0;
    EXPECT_EQ(lgw_reg_r(0, &v), LGW_REG_ERROR);  // not connected
    EXPECT_EQ(lgw_connect(LGW_COM_SPI, kChip), LGW_REG_SUCCESS);
}

TEST_F(LoraHal, FieldsAreReadSignedAndWrittenWithoutTouchingTheirNeighbours) {
    ASSERT_EQ(lgw_connect(LGW_COM_SPI, kChip), LGW_REG_SUCCESS);
    const uint16_t signed8 = index_of(0x0102, 0), signed2 = index_of(0x0101, 2), three = index_of(0x0101, 4),
                   bit0 = index_of(0x0101, 0);
    int32_t v = 0;
    ASSERT_EQ(lgw_reg_r(signed8, &v), LGW_REG_SUCCESS);
    EXPECT_EQ(v, -3);
    // In two bits -2 is binary 10, so the read has to extend the sign from the field's own top bit
    // to give -2 and not 2.
    ASSERT_EQ(lgw_reg_w(signed2, -2), LGW_REG_SUCCESS);
    ASSERT_EQ(lgw_reg_r(signed2, &v), LGW_REG_SUCCESS);
    EXPECT_EQ(v, -2);
    // 0x0F has four bits set. Uncut and shifted by the offset of 4, the fourth would land in bit
    // 7, outside the field.
    ASSERT_EQ(lgw_reg_w(three, 0x0F), LGW_REG_SUCCESS);  // cut to 3 bits
    ASSERT_EQ(lgw_reg_r(three, &v), LGW_REG_SUCCESS);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(lgw_reg_r(bit0, &v), LGW_REG_SUCCESS);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(static_cast<uint8_t>(root.read(kChip)[0x0101]), 0x79);  // 0 111 10 0 1
    EXPECT_EQ(lgw_reg_w(0, 0x10), LGW_REG_ERROR);                    // read-only
    EXPECT_EQ(lgw_reg_r(LGW_TOTAL_REGS, &v), LGW_REG_ERROR);          // the closing entry
    // The file is replaced while the connection is open. With one byte left, address 0x0102 lies
    // past its end and the read must fail instead of giving a made-up value.
    root.write(kChip, std::string(1, '\x10'));                          // a chip that ends early
    EXPECT_EQ(lgw_reg_r(signed8, &v), LGW_REG_ERROR);
}
