// The RS-485/CAN short control format.
#include <gtest/gtest.h>

#include <string>

#include "board/rs485.h"

TEST(RelayControl, AMessageIsAControlWhenItHoldsWhatItsPropertyUses) {
    auto parse = [](const std::string& m, relay_control_t* c) {
        return relay_control_parse(reinterpret_cast<const uint8_t*>(m.data()), m.size(), c);
    };
    relay_control_t c;
    ASSERT_EQ(parse(std::string("\x00\x02\x01\x02\x05\x00\x16\x01\x03\xE8", 10), &c), 10u);  // level 100.0 %
    EXPECT_EQ(c.device.channel, 2);
    EXPECT_EQ(c.device.mDevType, 0x0102);
    EXPECT_EQ(c.device.mDevAddr, 5);
    EXPECT_EQ(c.dpid, 0x02u);
    EXPECT_EQ(c.flag, 0);
    EXPECT_EQ(c.data[1], 0x03);
    EXPECT_EQ(c.data[2], 0xE8);
    ASSERT_EQ(parse(std::string("\x00\x00\xFF\xFF\x00\x00\x14\x01", 8), &c), 8u);
    EXPECT_EQ(c.flag, 3);  // every device of the channel
    // What follows the message is not its own: a line end, or the next message.
    ASSERT_EQ(parse(std::string("\x00\x00\xFF\xFF\x00\x00\x14\x01\r\n", 10), &c), 8u);
    EXPECT_EQ(c.data[0], 1);
    const char* refused[] = {
        "\x00\x00\xFF\xFF\x00\x00\x14",              // no value
        "\x00\x00\xFF\xFF\x00\x00\x16\x01\x03",      // a level needs three bytes
        "\x00\x00\xFF\xFF\x00\x00\x19\x01",          // 25 controls nothing
        "\x00\x00\xFF\xFF\x00\x00\x1C\x01",          // unknown property
    };
    const size_t lens[] = {7, 9, 8, 8};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parse(std::string(refused[i], lens[i]), &c), 0u) << i;
}
