// The CONNECT protocol level is read on its own, before the rest of the packet: every client is
// told "unacceptable protocol version" when its level is not 3.1.1 or 3.1, however the rest of
// its CONNECT is laid out, and a body too short to hold a level is no level at all.
#include <gtest/gtest.h>

#include <vector>

#include "mqttServer/mqtt_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MqttConnectLevel, LevelAfterTheProtocolNameOrNoneWhenCut) {
    struct Case {
        Bytes body;
        int level;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C}, 4},
        {{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3C, 0x00}, 5},
        {{0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03}, 3},
        {{0x00, 0x00, 0x07}, 7},                          // an empty name still has a level after it
        {{0x00, 0x04, 'M', 'Q', 'T', 'T'}, -1},           // cut before the level
        {{0x00, 0x05, 'M', 'Q', 'T', 'T', 0x04}, -1},     // name runs past the end
        {{0x00}, -1},
        {{}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt_connect_level(c.body.data(), c.body.size()), c.level) << c.level << " " << c.body.size();
}

TEST(MqttConnectLevel, OnlyMqtt311And31AreSpoken) {
    for (int level = -1; level < 256; ++level)
        EXPECT_EQ(mqtt_level_supported(level), level == 3 || level == 4) << level;
}

}  // namespace
