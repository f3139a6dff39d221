// A DALI command request of the four-channel command layer (start pair A3 3A), for the tests
// that submit frames through dali_bus_cmd_send.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "dali/dali_cmd.h"

inline DaliWriteFrame_t dali_request(uint8_t cmdFlag, uint16_t cmd, const std::vector<uint8_t>& payload) {
    DaliWriteFrame_t f{};
    f.cmdFlag = cmdFlag;
    f.cmdHeader1 = 0xA3;
    f.cmdHeader2 = 0x3A;
    f.cmd = cmd;
    f.dataLength = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.dataBuf);
    return f;
}
