/*
 * Checks how floating-point and JSON numbers become integers within a range. Two policies stand
 * side by side: number_to_int and json_int_in refuse a value that does not fit, while the clamp
 * functions always give a result and pull it to the nearest bound. Both drop the fraction toward
 * zero.
 */
#include "platform/number.h"
#include "platform/owners.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

TEST(Number, ToIntRefusesWhatDoesNotFit) {
    struct Case {
        double v;
        long long lo, hi;
        bool ok;
        long long want;
    } cases[] = {
        {3.9, 0, 10, true, 3},   {-3.9, -10, 10, true, -3}, {10.0, 0, 10, true, 10},
        {10.5, 0, 10, true, 10}, {11.0, 0, 10, false, 0},   {-0.5, 0, 10, true, 0},
        {-1.0, 0, 10, false, 0}, {3.3e70, 0, 255, false, 0}, {-3.3e70, LLONG_MIN, LLONG_MAX, false, 0},
        {9.3e18, LLONG_MIN, LLONG_MAX, false, 0},
        {std::nan(""), 0, 10, false, 0}, {INFINITY, 0, 10, false, 0},
    };
    for (const auto& c : cases) {
        // The marker lies outside what the accepted cases give, so it shows that a refusal leaves
        // the caller's variable untouched.
        long long out = -777;
        EXPECT_EQ(number_to_int(c.v, c.lo, c.hi, &out), c.ok) << c.v;
        EXPECT_EQ(out, c.ok ? c.want : -777) << c.v;
    }
}

TEST(Number, JsonItemMustBeANumber) {
    cjson_ptr doc(cJSON_Parse(R"({"n":800,"s":"8","b":true,"big":3.3e70})"));
    long long out = 0;
    EXPECT_TRUE(json_int_in(cJSON_GetObjectItem(doc.get(), "n"), 0, 1000, &out));
    EXPECT_EQ(out, 800);
    EXPECT_FALSE(json_int_in(cJSON_GetObjectItem(doc.get(), "n"), 0, 255, &out));
    EXPECT_FALSE(json_int_in(cJSON_GetObjectItem(doc.get(), "s"), 0, 1000, &out));
    // A JSON true is not taken as 1; the item's type decides, not whether it could be converted.
    EXPECT_FALSE(json_int_in(cJSON_GetObjectItem(doc.get(), "b"), 0, 1000, &out));
    EXPECT_FALSE(json_int_in(cJSON_GetObjectItem(doc.get(), "big"), 0, 1000, &out));
    EXPECT_FALSE(json_int_in(nullptr, 0, 1000, &out));
}

TEST(Number, ClampSaturates) {
    EXPECT_EQ(number_clamp(3.3e70, 0, 255), 255);
    EXPECT_EQ(number_clamp(-3.3e70, 0, 255), 0);
    // NaN compares false with both bounds, so it needs a defined answer of its own: the lower
    // bound, here 5.
    EXPECT_EQ(number_clamp(std::nan(""), 5, 255), 5);
    EXPECT_EQ(number_clamp(17.9, 0, 255), 17);
    EXPECT_EQ(number_clamp_to<uint8_t>(800.0), 255);
    EXPECT_EQ(number_clamp_to<int16_t>(-1e9), -32768);
    EXPECT_EQ(number_clamp_to<long long>(1e30), LLONG_MAX);
}
