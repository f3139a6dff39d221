// The circadian step between two schedule nodes, as both programs take it.
#include <gtest/gtest.h>

#include "biorhythm/circadian.h"

namespace {

TEST(Circadian, InterpolationRoundsHalfAwayFromTheStart) {
    struct {
        long long from, to, at, len, want;
    } cases[] = {
        {200, 800, 90, 3600, 215},
        {1000, 0, 90, 3600, 975},
        {0, 10, 1, 4, 3},    // 2.5 rounds up going up
        {10, 0, 1, 4, 7},    // 7.5 rounds down going down: half away from the start
        {0, 10, 0, 4, 0},    // at the start
        {0, 10, 4, 4, 10},   // at the end
        {5, 9, 10, 0, 9},    // no length: the end value
        {5, 9, 10, -3, 9},
        {7, 7, 100, 200, 7},
        {0, 65535, 86399, 86400, 65534},  // a day-long segment does not overflow
        {65535, 0, 86399, 86400, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(circadian_interpolate(c.from, c.to, c.at, c.len), c.want)
            << c.from << "->" << c.to << " at " << c.at << "/" << c.len;
}

}  // namespace
