// Simulated device type 8 colour gear: temporary xy and RGBWAF values, activation by ACTIVATE or
// by an arc power command, and MASK values that leave a colour part unchanged.
#include <gtest/gtest.h>

#include "sim/sim_dali.h"

using orvsim::ControlGear;
using orvsim::DaliBus;

namespace {

DaliBus bus_with(uint8_t features) {
    DaliBus bus;
    ControlGear g;
    g.short_addr = 3;
    g.device_type = 8;
    g.colour_features = features;
    bus.gear.push_back(g);
    return bus;
}

void send(DaliBus& bus, std::initializer_list<std::pair<uint8_t, uint8_t>> frames, uint64_t& now) {
    for (auto [a, o] : frames) bus.forward(a, o, now += 20);
}

TEST(SimColour, RgbwafTemporaryValuesActivateAndMaskKeepsAPart) {
    DaliBus bus = bus_with(5 << 5);  // RGBWA
    uint64_t now = 0;
    send(bus, {{0xA3, 10}, {0xC3, 20}, {0xC5, 30}, {0xC1, 0x08}, {0x07, 0xEB}}, now);
    EXPECT_EQ(bus.find(3)->rgbwaf[0], 0);  // temporary only
    send(bus, {{0xC1, 0x08}, {0x07, 0xE2}}, now);
    EXPECT_EQ(bus.find(3)->rgbwaf[0], 10);
    EXPECT_EQ(bus.find(3)->rgbwaf[1], 20);
    EXPECT_EQ(bus.find(3)->rgbwaf[2], 30);
    // White with amber masked, activated by a direct arc power level.
    send(bus, {{0xA3, 0x80}, {0xC3, 0xFF}, {0xC5, 0x00}, {0xC1, 0x08}, {0x07, 0xEC}, {0x06, 200}}, now);
    const ControlGear& g = *bus.find(3);
    EXPECT_EQ(g.actual, 200);
    EXPECT_EQ(g.rgbwaf[3], 0x80);
    EXPECT_EQ(g.rgbwaf[4], 0);
    EXPECT_EQ(g.rgbwaf[0], 10);
    // Without ENABLE DEVICE TYPE 8 the command is not for colour gear.
    send(bus, {{0xA3, 99}, {0x07, 0xEB}, {0xC1, 0x08}, {0x07, 0xE2}}, now);
    EXPECT_EQ(bus.find(3)->rgbwaf[0], 10);
}

TEST(SimColour, XyCoordinatesAndColourTypeFeatures) {
    DaliBus bus = bus_with(0x01);
    uint64_t now = 0;
    send(bus, {{0xC3, 0x50}, {0xA3, 0x00}, {0xC1, 0x08}, {0x07, 0xE0}, {0x06, 254}}, now);
    EXPECT_EQ(bus.find(3)->x, 0x5000);
    EXPECT_EQ(bus.find(3)->y, 0);
    // Tc commands do nothing on xy-only gear; the features are answered.
    send(bus, {{0xC3, 0x01}, {0xA3, 0x72}, {0xC1, 0x08}, {0x07, 0xE7}, {0x06, 254}}, now);
    EXPECT_EQ(bus.find(3)->tc, 250);
    now += 20;
    bus.forward(0xC1, 0x08, now);
    auto back = bus.forward(0x07, 0xF9, now += 20);
    EXPECT_TRUE(back.answered);
    EXPECT_EQ(back.value, 0x01);
}

}  // namespace
