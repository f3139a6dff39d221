// Level and colour-temperature arithmetic shared by both programs.
#include "dali/dali_level.h"

#include <algorithm>

// The entries never fall from one percentage to the next, and dali_percent_of_arc relies on that.
// Neighbours may share a level: 40 and 41 both give 221, which reads back as 40.
const uint8_t dimmer_curve[101] = {
    0,   1,   27,  42,  52,  60,  68,  73,  78,  82,  146, 174, 177, 180, 182, 185, 187,
    190, 192, 194, 196, 197, 199, 201, 202, 204, 205, 207, 208, 209, 210, 212, 213, 214,
    215, 216, 217, 218, 219, 220, 221, 221, 222, 223, 224, 225, 226, 227, 227, 228, 229,
    230, 230, 231, 232, 232, 233, 233, 234, 235, 235, 236, 237, 237, 238, 238, 239, 239,
    240, 241, 241, 241, 242, 242, 243, 243, 244, 244, 245, 245, 246, 246, 247, 247, 248,
    248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 253, 253, 253, 253, 254};

uint8_t dali_arc_of_percent(int percent) { return dimmer_curve[std::clamp(percent, 0, 100)]; }

// The sum is formed in int and cannot wrap. 14 gives 1, 15 gives 2, and 3 gives 0, which the clamp
// raises to 1.
uint8_t dali_percent_of_tenths(uint16_t tenths) {
    if (tenths == 0) return 0;
    // A level that is not 0 is never off: below 0.5 % it still gives the lowest percent.
    return static_cast<uint8_t>(std::clamp<int>((tenths + 5) / 10, 1, 100));
}

uint8_t dali_arc_of_tenths(uint16_t tenths) { return dali_arc_of_percent(dali_percent_of_tenths(tenths)); }

// Rounds up: arc 100 lies between the entries for 9 (82) and 10 (146) and gives 10. 255 has to be
// sorted out first, since it is above the last entry, 254, and would come back as 100.
int dali_percent_of_arc(uint8_t arc) {
    if (arc == 0xFF) return -1;
    if (arc == 0) return 0;
    for (int i = 1; i <= 100; ++i)
        if (dimmer_curve[i] >= arc) return i;
    return 100;
}

uint16_t dali_mirek_of_kelvin(uint16_t kelvin, uint16_t zeroMirek) {
    return kelvin == 0 ? zeroMirek : static_cast<uint16_t>(1000000u / kelvin);
}

uint16_t dali_clamp_tenths(uint16_t tenths, uint16_t minTenths, uint16_t maxTenths) {
    if (tenths == 0) return 0;
    tenths = std::min<uint16_t>(tenths, 1000);
    // std::clamp needs lower <= upper, so an unknown, reversed or oversized pair is ignored as a
    // whole. With limits 100 and 800, 50 becomes 100 and 950 becomes 800.
    if (minTenths == 0 || maxTenths == 0 || minTenths > maxTenths || maxTenths > 1000) return tenths;
    return std::clamp(tenths, minTenths, maxTenths);
}

bool dali_kelvin_limits(uint16_t warm, uint16_t cool, uint16_t phyWarm, uint16_t phyCool, uint16_t* lo,
                        uint16_t* hi) {
    // A pair counts only as a whole: one missing user limit sends both to the physical pair. lo
    // and hi are left unwritten when the result is false.
    if (warm && cool && warm <= cool) {
        *lo = warm;
        *hi = cool;
        return true;
    }
    if (phyWarm && phyCool && phyWarm <= phyCool) {
        *lo = phyWarm;
        *hi = phyCool;
        return true;
    }
    return false;
}

uint16_t dali_clamp_kelvin(uint16_t kelvin, uint16_t warm, uint16_t cool, uint16_t phyWarm, uint16_t phyCool) {
    uint16_t lo, hi;
    if (kelvin != 0 && dali_kelvin_limits(warm, cool, phyWarm, phyCool, &lo, &hi)) return std::clamp(kelvin, lo, hi);
    return kelvin;
}
