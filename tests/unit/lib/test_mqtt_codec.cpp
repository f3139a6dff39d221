// Packets both brokers build with the shared codec: the SUBACK with its return codes.
#include "mqtt/mqtt_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MqttSuback, IdentifierAndOneCodePerFilter) {
    EXPECT_EQ(mqtt_build_suback(0x1234, {0x00}), (Bytes{0x90, 0x03, 0x12, 0x34, 0x00}));
    EXPECT_EQ(mqtt_build_suback(1, {0x01, 0x80, 0x02}), (Bytes{0x90, 0x05, 0x00, 0x01, 0x01, 0x80, 0x02}));
    EXPECT_EQ(mqtt_build_suback(0xFFFF, {}), (Bytes{0x90, 0x02, 0xFF, 0xFF}));
    // 200 filters: the remaining length takes two bytes and the packet frames as one.
    const Bytes many = mqtt_build_suback(7, Bytes(200, 0x01));
    ASSERT_EQ(many.size(), 1u + 2u + 202u);
    EXPECT_EQ(many[1], 0xCA);
    EXPECT_EQ(many[2], 0x01);
    size_t total = 0, header = 0;
    EXPECT_EQ(mqtt_frame_length(many.data(), many.size(), &total, &header), 1);
    EXPECT_EQ(total, many.size());
    EXPECT_EQ(header, 3u);
}

}  // namespace
