// Level and colour-temperature arithmetic both programs' device control and configuration use:
// the percentage-to-arc-level curve, levels in tenths of a percent, kelvin and mirek, and the
// clamping of a client's value to the limits stored for a lamp. Each program passes its own
// record's fields in.
#pragma once
#include <cstdint>

// Arc power level of each percentage 0..100.
extern const uint8_t dimmer_curve[101];

// Arc level of a percentage; a percentage above 100 gives the level of 100.
uint8_t dali_arc_of_percent(int percent);
// Percentage of a level in tenths of a percent: 0 (off) for 0, else rounded to the nearest
// percent, 1 to 100.
uint8_t dali_percent_of_tenths(uint16_t tenths);
// Arc level of a level in tenths of a percent (the two steps above).
uint8_t dali_arc_of_tenths(uint16_t tenths);
// Smallest percentage whose arc level reaches the arc level; -1 for 255 (MASK, no level).
int dali_percent_of_arc(uint8_t arc);

// Mirek of a kelvin value; kelvin 0 gives zeroMirek.
uint16_t dali_mirek_of_kelvin(uint16_t kelvin, uint16_t zeroMirek);

// A level in tenths of a percent within a lamp's stored limits (tenths of a percent, 0 = not
// known); above 1000 becomes 1000, and 0 (off) stays 0.
uint16_t dali_clamp_tenths(uint16_t tenths, uint16_t minTenths, uint16_t maxTenths);
// The usable colour-temperature range of a lamp from its stored limits in kelvin (user limits
// first, then the physical ones); false when neither pair is known.
bool dali_kelvin_limits(uint16_t warm, uint16_t cool, uint16_t phyWarm, uint16_t phyCool, uint16_t* lo,
                        uint16_t* hi);
// A kelvin value within those limits; 0 stays 0.
uint16_t dali_clamp_kelvin(uint16_t kelvin, uint16_t warm, uint16_t cool, uint16_t phyWarm, uint16_t phyCool);
