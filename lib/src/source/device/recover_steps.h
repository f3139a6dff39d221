// Steps of the address-move machine both programs run to put devices back on a remembered short
// address: up to four moves (a direct move, or the three of a swap), each sent and then waited on.
#pragma once
#include <cstdint>

enum moditfy_recover_e : uint8_t {
    MODITFY_RECOVER_START = 0,
    MODITFY_RECOVER_FIRST = 1,
    MODITFY_RECOVER_FIRST_WAIT = 2,
    MODITFY_RECOVER_SECOND = 3,
    MODITFY_RECOVER_SECOND_WAIT = 4,
    MODITFY_RECOVER_THREE = 5,
    MODITFY_RECOVER_THREE_WAIT = 6,
    MODITFY_RECOVER_FOUR = 7,
    MODITFY_RECOVER_FOUR_WAIT = 8,
    MODITFY_RECOVER_END = 9,
};
