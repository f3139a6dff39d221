// The colour text both programs read from commands and scenes: hue, saturation and value as
// "%04X" groups, the 03E8 rule, the clamps, and DALI levels that never reach MASK.
#include <gtest/gtest.h>

#include <string>

#include "dali/colour.h"

namespace {

// Feeds colour texts to the parser and checks what comes out: the clamped hue, saturation and
// value, the red, green and blue levels made from them, and the chromaticity words. Each case goes
// in as one string, so parsing, clamping and conversion are checked as a single path. The output
// helpers are then tried alone with some or all destinations left null.
TEST(ColourText, LevelsStayBelowMaskAndTheValueRuleHolds) {
    const struct {
        const char* what;
        const char* text;
        // Expected after the rules, not as written: value 03E8 comes back as 990, while FFFF is
        // clamped to 1000 and stays 1000, so the rule looks at the number in the text before
        // clamping.
        int h, s, v;
        int r, g, b;
    } cases[] = {
        {"full red (360, 1000, 990 is exactly 255): 254, not MASK", "016803E803E8", 360, 1000, 990, 254, 0, 0},
        {"full red written with a lower-case value", "016803e803e8", 360, 1000, 990, 254, 0, 0},
        {"hue 0 at value 1000 is read as 990", "000003E803E8", 0, 1000, 990, 252, 0, 0},
        {"value 999 is full", "0000000003E7", 0, 0, 999, 254, 254, 254},
        {"green at half value", "007803E801F4", 120, 1000, 500, 0, 127, 0},
        {"out-of-range numbers are clamped", "FFFFFFFFFFFF", 360, 1000, 1000, 254, 0, 0},
        {"a short text reads zeros where it ends", "0078", 120, 0, 0, 0, 0, 0},
        {"no text is black", nullptr, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const colour_text_levels l = colour_of_hsv_text(c.text);
        EXPECT_EQ(l.h, c.h);
        EXPECT_EQ(l.s, c.s);
        EXPECT_EQ(l.v, c.v);
        EXPECT_EQ(l.r, c.r);
        EXPECT_EQ(l.g, c.g);
        EXPECT_EQ(l.b, c.b);
    }
}

TEST(ColourText, ChromaticityIsThatOfTheLevelsSent) {
    const colour_text_levels red = colour_of_hsv_text("016803E803E8");
    const colour_xy xy = colour_rgb_to_xy(254, 0, 0);
    // The coordinate is scaled by 65535 and truncated, so the expectation must cast the same way
    // instead of rounding.
    EXPECT_EQ(red.X, static_cast<uint16_t>(xy.x * 65535.0));
    EXPECT_EQ(red.Y, static_cast<uint16_t>(xy.y * 65535.0));
    const colour_text_levels black = colour_of_hsv_text("000000000000");
    EXPECT_EQ(black.X, 0);
    EXPECT_EQ(black.Y, 0);
}

TEST(Colour, OutputsAreFloatsAndANullPlaceIsSkipped) {
    // Starting at -1 makes a place that was never written fail the comparison.
    float h = -1, s = -1, v = -1;
    colour_hsv_out(colour_hsv{120.5, 999.75, 3}, &h, &s, &v);
    EXPECT_FLOAT_EQ(h, 120.5f);
    EXPECT_FLOAT_EQ(s, 999.75f);
    EXPECT_FLOAT_EQ(v, 3.0f);
    float r = -1, b = -1;
    colour_rgb_out(colour_rgb{255, 1.5, 0.25}, &r, nullptr, &b);
    EXPECT_FLOAT_EQ(r, 255.0f);
    EXPECT_FLOAT_EQ(b, 0.25f);
    colour_hsv_out(colour_hsv{1, 2, 3}, nullptr, nullptr, nullptr);  // nothing written, no fault
}

}  // namespace
