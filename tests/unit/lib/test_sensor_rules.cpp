// How the sensor replies of both programs write a sensor's type and a time condition's value.
#include <gtest/gtest.h>

#include "sensor/sensor_rules.h"

namespace {

TEST(SensorRules, TypeTextCarriesANonzeroInstance) {
    EXPECT_EQ(sensor_type_text(0x0201, 0), "0201");
    EXPECT_EQ(sensor_type_text(0x0201, 1), "020101");
    EXPECT_EQ(sensor_type_text(0x0302, 0x1F), "03021F");
    EXPECT_EQ(sensor_type_text(0xFFFF, 0xFF), "FFFFFF");
}

TEST(SensorRules, TimeValueIsAClockForDpid1ElseAWindow) {
    struct {
        uint8_t dpid;
        uint32_t value;
        const char* text;
    } cases[] = {
        {1, 0, "00:00:00"},
        {1, 3600 * 7 + 60 * 5 + 9, "07:05:09"},
        {1, 86399, "23:59:59"},
        {1, 360000, "100:00:00"},  // past a day: the hours keep counting
        {2, 0x0800121E, "08:00-18:30"},
        {2, 0x16001705, "22:00-23:05"},
        {3, 0xFFFFFFFF, "255:255-255:255"},  // each byte as it stands, nothing cut
        {0, 0x00000000, "00:00-00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(sensor_time_value_text(c.dpid, c.value), c.text) << std::hex << c.value;
}

}  // namespace
