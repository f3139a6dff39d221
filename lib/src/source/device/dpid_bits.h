// Bit numbers of the data-point mask both programs pass with a control: bit n set means the
// block's field for that data point is to be applied.
#pragma once
#include <cstdint>

enum dpid_bit_e : uint8_t {
    BIT_DPID_ONOFF = 0,
    BIT_DPID_DIMMER = 1,
    BIT_DPID_CCT = 3,
    BIT_DPID_W = 5,
    BIT_DPID_AMBER = 6,
    BIT_DPID_UP = 7,
    BIT_DPID_DOWN = 8,
    BIT_DPID_CCT_DOWN = 9,
    BIT_DPID_CCT_UP = 10,
    BIT_DPID_STEP_UP = 11,
    BIT_DPID_STEP_DOWN = 12,
    BIT_DPID_RGB = 13,
    BIT_DPID_R = 14,  // single primaries and chromaticity: four-channel gear only
    BIT_DPID_G = 15,
    BIT_DPID_B = 16,
    BIT_DPID_X = 17,
    BIT_DPID_Y = 18,
};
