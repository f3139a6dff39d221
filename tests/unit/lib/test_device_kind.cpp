// The device type classes both programs share.
#include <gtest/gtest.h>

#include "device/device_kind.h"

namespace {

// Runs type codes through the five class predicates, with codes just outside each range to catch a
// widened comparison. Gear, sensor and panel do not overlap in the table, whereas every button
// panel listed is also a panel.
TEST(DeviceKind, TypeCodesAndTheirNeighbours) {
    struct {
        uint16_t code;
        // 0x0300 is the one listed code that is a panel without being a button panel; 0x0303,
        // 0x0305 and 0x0309 are gaps, so a plain range check would be wrong.
        bool gear, sensor, button, panel;
    } cases[] = {
        {0x00FF, false, false, false, false}, {0x0100, true, false, false, false},
        {0x0104, true, false, false, false},  {0x0106, true, false, false, false},
        {0x0107, false, false, false, false},  // the emergency unit is no gear
        {0x0200, false, false, false, false}, {0x0201, false, true, false, false},
        {0x0202, false, true, false, false},  {0x0203, false, false, false, false},
        {0x0300, false, false, false, true},  {0x0301, false, false, true, true},
        {0x0302, false, false, true, true},   {0x0303, false, false, false, false},
        {0x0304, false, false, true, true},   {0x0305, false, false, false, false},
        {0x0306, false, false, true, true},   {0x0308, false, false, true, true},
        {0x0309, false, false, false, false}, {0x0401, false, false, false, false},
        {0xFFFE, false, false, false, false}, {0xFFFF, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_gear_type(c.code), c.gear) << std::hex << c.code;
        EXPECT_EQ(is_sensor_type(c.code), c.sensor) << std::hex << c.code;
        EXPECT_EQ(is_button_panel_type(c.code), c.button) << std::hex << c.code;
        EXPECT_EQ(is_panel_type(c.code), c.panel) << std::hex << c.code;
        // Input has no column of its own because it must equal sensor or panel.
        EXPECT_EQ(is_input_type(c.code), c.sensor || c.panel) << std::hex << c.code;
    }
}

}  // namespace
