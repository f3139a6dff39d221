// Group model of the four-channel program: local groups, their DALI group addresses and members.
#pragma once
#include <cstdint>

// The local group id that holds DALI group daliGrpId on the channel (its entry's gearSum stored
// through gearSum), or -1.
int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum);
