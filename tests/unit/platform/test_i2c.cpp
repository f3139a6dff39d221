// The I2C seam's stand-in bus with the NFC tag: the chip's acknowledgements as the tag driver
// and the program's port rely on them, against the tag's text file under a temporary root.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/i2c.h"
#include "platform/nfc_tag.h"
#include "testutil/board_chips.h"
#include "testutil/temp_root.h"

namespace {

constexpr uint16_t kUser = 0x53, kSystem = 0x57;

class StandInTag : public ::testing::Test {
protected:
    void SetUp() override { root.write("/dev/i2c-2", ""); }
    void TearDown() override {
        if (fd >= 0) plat_i2c_close(fd);
    }
    int open_bus() {
        fd = plat_i2c_open("/dev/i2c-2");
        return fd;
    }
    // Writes data at reg of dev: 0, or the errno of the refusal.
    int write(uint16_t dev, uint16_t reg, std::vector<uint8_t> data) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
        b.insert(b.end(), data.begin(), data.end());
        i2c_msg m{dev, 0, static_cast<__u16>(b.size()), b.data()};
        return plat_i2c_transfer(fd, &m, 1) == 0 ? 0 : errno;
    }
    int read(uint16_t dev, uint16_t reg, std::vector<uint8_t>* out, uint16_t flags = I2C_M_RD) {
        uint8_t a[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
        i2c_msg m[2] = {{dev, 0, 2, a}, {dev, flags, static_cast<__u16>(out->size()), out->data()}};
        return plat_i2c_transfer(fd, m, 2) == 0 ? 0 : errno;
    }
    TempRoot root;
    int fd = -1;
};

}  // namespace

TEST_F(StandInTag, MissingFileIsAMissingBus) {
    root.write("/dev/i2c-3", "");
    errno = 0;
    EXPECT_LT(plat_i2c_open("/dev/i2c-1"), 0);
    EXPECT_EQ(errno, ENOENT);
    uint8_t b = 0;
    i2c_msg m{kUser, I2C_M_RD, 1, &b};
    EXPECT_EQ(plat_i2c_transfer(-1, &m, 1), -1);
}

TEST_F(StandInTag, UserMemoryIsWrittenAndReadBackWithARepeatedStart) {
    ASSERT_GE(open_bus(), 0);
    ASSERT_EQ(write(kUser, 8190, {0xA1, 0xB2}), 0);
    std::vector<uint8_t> got(2);
    ASSERT_EQ(read(kUser, 8190, &got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0xA1, 0xB2}));
    EXPECT_EQ(tag_byte(root.read("/dev/i2c-2"), "user", 8191), 0xB2);
    // A read that leaves out its start cannot reach the tag; one past the memory is refused.
    EXPECT_EQ(read(kUser, 8190, &got, I2C_M_RD | I2C_M_NOSTART), EOPNOTSUPP);
    EXPECT_EQ(read(kUser, 8191, &got), ENXIO);
    EXPECT_EQ(write(kUser, 8191, {1, 2}), ENXIO);
    EXPECT_EQ(write(0x50, 0, {1}), ENXIO);  // nothing answers there
    EXPECT_EQ(tag_byte(root.read("/dev/i2c-2"), "user", 8191), 0xB2);
}

TEST_F(StandInTag, SystemAreaNeedsTheSessionAndKeepsTheZoneOrder) {
    root.write("/dev/i2c-2", "password=0102030405060708\nsession=0\n");
    ASSERT_GE(open_bus(), 0);
    std::vector<uint8_t> session(1), ref(1);
    ASSERT_EQ(read(kSystem, nfctag::kIcRefReg, &ref), 0);
    EXPECT_EQ(ref[0], nfctag::kIcRef);
    EXPECT_EQ(write(kSystem, nfctag::rf_zone_reg(0), {0x05}), ENXIO);
    EXPECT_EQ(write(kSystem, nfctag::kPwdChangeReg, {0, 0, 0, 0, 0, 0, 0, 0}), ENXIO);
    // A wrong password is acknowledged and leaves the session closed; the right one opens it.
    ASSERT_EQ(write(kSystem, nfctag::kPwdPresentReg, {0, 0, 0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(read(kUser, nfctag::kSessionDynReg, &session), 0);
    EXPECT_EQ(session[0], 0);
    ASSERT_EQ(write(kSystem, nfctag::kPwdPresentReg, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
    ASSERT_EQ(read(kUser, nfctag::kSessionDynReg, &session), 0);
    EXPECT_EQ(session[0], 1);
    EXPECT_EQ(write(kSystem, nfctag::rf_zone_reg(0), {0x05}), 0);
    // Zone 2 may not end before zone 1; the IC reference is read-only.
    EXPECT_EQ(write(kSystem, nfctag::zone_end_reg(1), {0x07}), ENXIO);
    EXPECT_EQ(write(kSystem, nfctag::zone_end_reg(0), {0x07}), 0);
    EXPECT_EQ(write(kSystem, nfctag::zone_end_reg(1), {0x06}), ENXIO);
    EXPECT_EQ(write(kSystem, nfctag::kIcRefReg, {0x00}), ENXIO);
    EXPECT_EQ(write(kUser, nfctag::kSessionDynReg, {0x00}), ENXIO);
    const std::string f = root.read("/dev/i2c-2");
    EXPECT_EQ(tag_byte(f, "system", nfctag::rf_zone_reg(0)), 0x05);
    EXPECT_EQ(tag_byte(f, "system", nfctag::zone_end_reg(0)), 0x07);
    EXPECT_EQ(tag_byte(f, "system", nfctag::zone_end_reg(1)), 0xFF);
    EXPECT_EQ(tag_field(f, "session"), "1");
}

TEST_F(StandInTag, AFileThatIsNoTagFailsEveryTransfer) {
    root.write("/dev/i2c-2", "user=XYZ\n");
    ASSERT_GE(open_bus(), 0);
    std::vector<uint8_t> b(1);
    EXPECT_EQ(read(kUser, 0, &b), EIO);
}
