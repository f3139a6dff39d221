// MCU frames as a test feeds them to a link or expects them from it, packed by the shared codec.
#pragma once
#include <cstdint>
#include <vector>

#include "dali/mcu_frame.h"

// A whole frame: start pair, code, length, payload, CRC, 0D 13.
inline std::vector<uint8_t> mcu_frame(uint8_t start_h, uint8_t start_l, uint16_t cmd,
                                      const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(payload.size() + MCU_FRAME_OVERHEAD);
    out.resize(mcu_frame_pack(start_h, start_l, cmd, payload.data(), static_cast<uint16_t>(payload.size()),
                              out.data(), out.size()));
    return out;
}

// The same frame without its end pair, for cases that end it their own way.
inline std::vector<uint8_t> mcu_frame_body(uint8_t start_h, uint8_t start_l, uint16_t cmd,
                                           const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out = mcu_frame(start_h, start_l, cmd, payload);
    if (out.size() >= 2) out.resize(out.size() - 2);
    return out;
}
