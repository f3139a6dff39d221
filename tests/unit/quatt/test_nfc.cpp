// The board's NFC tag: provisioning at start-up, the user-memory reads and writes of the remote
// commands and the driver port's refusals, against the tag stand-in under a temporary root.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/nfc.h"
#include "platform/nfc_tag.h"
#include "testutil/board_chips.h"
#include "testutil/temp_root.h"

namespace {

// Runs the tag's start-up, its user-memory access and the NFC_IO_ port calls against a tag whose
// whole state is one text file at kTag under the temporary root. A test writes that file to set
// the tag's condition, makes its calls, then reads the file back through tag_field(), tag_byte()
// or sys(). The fixture stores kOwn as the configured password before each test, so a test that
// needs another setting overwrites the key file before nfc_init().
constexpr const char* kTag = "/dev/i2c-2";
constexpr const char* kOwn = "1122334455667788";

class Nfc : public ::testing::Test {
protected:
    void SetUp() override { root.write("/DALI/nfcKey.json", std::string("{\"i2cPassword\":\"") + kOwn + "\"}"); }
    std::string tag() const { return root.read(kTag); }
    int sys(size_t reg) const { return tag_byte(tag(), "system", reg); }
    TempRoot root;
};

// The protection mode sits above the two bits that select the password. Since << binds tighter
// than |, only the mode is shifted.
constexpr int kPwd1WriteProt = ST25DV64KC_WRITE_PROT << 2 | ST25DV64KC_PROT_PASSWD1;
constexpr int kPwd1NoProt = ST25DV64KC_NO_PROT << 2 | ST25DV64KC_PROT_PASSWD1;

}  // namespace

TEST_F(Nfc, AFactoryFreshTagGetsThePasswordZonesAndWriteProtection) {
    root.write(kTag, "mailbox=1\n");
    ASSERT_EQ(nfc_init(), 0);
    const std::string t = tag();
    EXPECT_EQ(tag_field(t, "password"), kOwn);
    EXPECT_EQ(tag_field(t, "mailbox"), "0");
    EXPECT_EQ(sys(nfctag::zone_end_reg(0)), 7);  // zone 1: 256 bytes
    // Zone ends count blocks of 32 bytes: 7 ends zone 1 at 8 * 32 - 1 = 255, and 255 ends zone 2
    // at 256 * 32 - 1 = 8191, the last byte of the user memory.
    EXPECT_EQ(sys(nfctag::zone_end_reg(1)), 255);
    EXPECT_EQ(sys(nfctag::zone_end_reg(2)), 255);
    EXPECT_EQ(sys(nfctag::rf_zone_reg(0)), kPwd1WriteProt);
    EXPECT_EQ(sys(nfctag::rf_zone_reg(1)), kPwd1WriteProt);
    EXPECT_EQ(sys(nfctag::rf_zone_reg(2)), 0);
}

TEST_F(Nfc, LaterStartsPresentTheGatewaysPasswordAndOpenTheZones) {
    root.write(kTag, "");
    ASSERT_EQ(nfc_init(), 0);
    // The tag lost power: its session is closed, the factory password no longer opens it.
    std::string t = tag();
    // The 9 is the length of "session=1". If the first start had not left the session open, find()
    // would return npos and replace() would throw.
    t.replace(t.find("session=1"), 9, "session=0");
    root.write(kTag, t);
    ASSERT_EQ(nfc_init(), 0);
    EXPECT_EQ(tag_field(tag(), "session"), "1");
    EXPECT_EQ(tag_field(tag(), "password"), kOwn);
    // The first start left these two zones write protected; a start that finds the gateway's own
    // password already in the tag changes them to no protection.
    EXPECT_EQ(sys(nfctag::rf_zone_reg(0)), kPwd1NoProt);
    EXPECT_EQ(sys(nfctag::rf_zone_reg(1)), kPwd1NoProt);
    // A restart while the session is still open writes the same password again.
    ASSERT_EQ(nfc_init(), 0);
    EXPECT_EQ(tag_field(tag(), "password"), kOwn);
}

TEST_F(Nfc, ATagOfAnotherPasswordOrNoTagFailsTheStart) {
    // This password is neither the factory one nor kOwn, so no session can be opened, and the tag
    // must keep its password and zone settings.
    const std::string other = "password=0102030405060708\nsession=0\n";
    root.write(kTag, other);
    EXPECT_EQ(nfc_init(), -1);
    EXPECT_EQ(tag_field(tag(), "password"), "0102030405060708");
    EXPECT_EQ(tag_field(tag(), "session"), "0");
    EXPECT_EQ(sys(nfctag::rf_zone_reg(0)), 0);
    // Not our chip at all, and no bus.
    root.write(kTag, "system=" + std::string(2 * nfctag::kIcRefReg, '0') + "52\n");
    // A register takes two hex digits, so the zeros fill everything below kIcRefReg and 52 lands
    // in that register itself.
    EXPECT_EQ(nfc_init(), -1);
    std::remove(root.path(kTag).c_str());
    EXPECT_EQ(nfc_init(), -1);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_LT(nfc_read_data(0, b, 1), 0);
    EXPECT_EQ(nfc_write_data(0, b, 1), -1);
}

TEST_F(Nfc, AFactoryValueStandsInForAMissingOrBadSetting) {
    // Eight hex digits give 4 bytes, half the length of kOwn, so this setting cannot be used.
    root.write("/DALI/nfcKey.json", "{\"i2cPassword\":\"11223344\"}");
    root.write(kTag, "");
    ASSERT_EQ(nfc_init(), 0);
    EXPECT_EQ(tag_field(tag(), "password"), ORV_NFC_I2C_PASSWORD);
}

TEST_F(Nfc, ReadsAndWritesStayInsideTheUserMemory) {
    root.write(kTag, "");
    ASSERT_EQ(nfc_init(), 0);
    // One byte more than the longest accepted transfer, so that the refused length of 257 still
    // points at real memory.
    std::vector<uint8_t> data(257);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(nfc_write_data(0, data.data(), 256), 0);
    EXPECT_EQ(tag_byte(tag(), "user", 255), 255);
    const std::string before = tag();
    struct Case {
        uint32_t addr;
        int length;
    };
    // Both ends of the range are tried: 8192 is the first address past the end, 8191 + 2 and 8000
    // + 256 start inside but run over it, and the rest have a bad length.
    for (const Case& c : {Case{0, 257}, Case{0, 0}, Case{8192, 1}, Case{8191, 2}, Case{8000, 256}, Case{0, -1}}) {
        EXPECT_EQ(nfc_write_data(c.addr, data.data(), c.length), -1) << c.addr << "/" << c.length;
        EXPECT_EQ(nfc_read_data(c.addr, data.data(), c.length), -1) << c.addr << "/" << c.length;
    }
    EXPECT_EQ(tag(), before);
    // data[9] still holds 9 only if the refused reads left the buffer alone; the final comparison
    // relies on the same.
    ASSERT_EQ(nfc_write_data(8191, data.data() + 9, 1), 0);
    uint8_t one = 0;
    ASSERT_EQ(nfc_read_data(8191, &one, 1), 0);
    EXPECT_EQ(one, 9);
    std::vector<uint8_t> back(256);
    ASSERT_EQ(nfc_read_data(0, back.data(), 256), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 256));
}

TEST_F(Nfc, ThePortRefusesWhatTheBusCannotCarry) {
    // With the session closed, the system area refuses writes, which the register checks below
    // depend on.
    root.write(kTag, "session=0\n");
    ASSERT_EQ(NFC_IO_Init(), 0);
    std::vector<uint8_t> big(257);
    EXPECT_EQ(NFC_IO_WriteReg16(0xA6, 0, big.data(), 257), -1);
    EXPECT_EQ(NFC_IO_WriteReg16(0xA6, 0, nullptr, 2), -1);
    EXPECT_EQ(NFC_IO_ReadReg16(0xA6, 0, nullptr, 2), -1);
    EXPECT_EQ(tag_field(tag(), "user"), "");  // the stand-in never wrote its file
    // A refused zone end is the chip's answer the driver expects; other refusals carry -errno.
    const uint8_t end = 7;
    EXPECT_EQ(NFC_IO_WriteReg16(0xAE, nfctag::zone_end_reg(0), &end, 1), NFCTAG_NACK);
    EXPECT_EQ(NFC_IO_WriteReg16(0xAE, nfctag::zone_end_reg(2), &end, 1), NFCTAG_NACK);
    EXPECT_EQ(NFC_IO_WriteReg16(0xAE, nfctag::rf_zone_reg(0), &end, 1), -6);  // ENXIO
    uint8_t b = 0;
    EXPECT_EQ(NFC_IO_ReadReg16(0xA0, 0, &b, 1), -6);
    EXPECT_EQ(NFC_IO_IsDeviceReady(0xA6, 1), 0);
    // IsDeviceReady answers 0 for ready and 1 for not ready, so a closed port and an absent
    // address look the same to the caller.
    EXPECT_EQ(NFC_IO_IsDeviceReady(0xA0, 1), 1);
    EXPECT_EQ(NFC_IO_DeInit(), 0);
    EXPECT_EQ(NFC_IO_IsDeviceReady(0xA6, 1), 1);
}
