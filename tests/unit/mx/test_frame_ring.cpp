// Frame rings with the single-bus profile: its sizes, no MQTT lane, no RF-UDP ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/shared_setup.h"
#include "dali/frame_ring.h"

namespace {

constexpr uint8_t kSourceMqtt = 1;  // the source the four-channel program gives MQTT commands

TEST(FrameRingMx, SingleBusSizesArePassedIn) {
    frame_ring_set_profile(mx_ring_profile());
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    logFrameInit();
    std::vector<uint8_t> big(1500, 0x55);
    big[0] = 0xA3, big[1] = 0x3A, big[2] = 0x1F, big[3] = 0x02;
    EXPECT_EQ(uartRxFrameWrite(big.data(), 1500), FRAME_RING_OK);
    EXPECT_EQ(uartRxFrameWrite(big.data(), 1501), FRAME_RING_FAIL);
    EXPECT_EQ(rfUartRxFrameWrite(big.data(), 1499), FRAME_RING_OK);
    EXPECT_EQ(rfUartRxFrameWrite(big.data(), 1500), FRAME_RING_FAIL);
    EXPECT_EQ(RfUdpRxFrameWrite(big.data(), 10), FRAME_RING_FAIL);  // no such ring there
    // No MQTT lane: an MQTT forward frame keeps its place in the one queue.
    const uint8_t plain[8] = {0xA1, 0x1A, 0x30, 0x01, 0, 0, 0, 0};
    ASSERT_EQ(uartTxFrameWriteWithSource(plain, 8, 1, 1, 0), FRAME_RING_OK);
    ASSERT_EQ(uartTxFrameWriteWithSource(big.data(), 1500, 1, 1, kSourceMqtt), FRAME_RING_OK);
    std::vector<uint8_t> out(1500);
    uint16_t n, sum;
    uint8_t type;
    ASSERT_EQ(uartTxFrameRead(out.data(), &n, &sum, &type), FRAME_RING_OK);
    EXPECT_EQ(n, 8);
    uint8_t rec[320] = {};
    for (int i = 0; i < 256; ++i) ASSERT_EQ(logFrameWrite(rec, 320, 1), FRAME_RING_OK);
    EXPECT_EQ(logFrameWrite(rec, 1, 1), FRAME_RING_FAIL);
    ASSERT_EQ(logFrameRead(out.data(), &n, &type), FRAME_RING_OK);
    EXPECT_EQ(logFrameWrite(rec, 321, 1), FRAME_RING_FAIL);
    // A writer's take: the whole record, ended by a NUL; false once the ring is empty.
    uint8_t line[321];
    memset(line, 'x', sizeof line);
    ASSERT_TRUE(logFrameTake(line, 320, &n, &type));
    EXPECT_EQ(n, 320);
    EXPECT_EQ(line[320], 0);
    while (logFrameTake(line, 320, &n, &type)) {
    }
    EXPECT_FALSE(logFrameTake(line, 320, &n, &type));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(mqttTxFrameWrite(rec, 128, 0), FRAME_RING_OK);
    EXPECT_EQ(mqttTxFrameWrite(rec, 128, 0), FRAME_RING_FAIL);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(sensorFrameWrite(rec, 64), FRAME_RING_OK);
    EXPECT_EQ(sensorFrameWrite(rec, 64), FRAME_RING_FAIL);
}

}  // namespace
