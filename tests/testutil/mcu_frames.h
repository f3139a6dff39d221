// MCU frames as a test feeds them to a link or expects them from it, packed by the shared codec.
#pragma once
#include <algorithm>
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

// What the link hands a handler of a received frame: code, length, payload. Sized once and
// filled in place: GCC 12 takes an insert after a four-byte list for a write past its end.
inline std::vector<uint8_t> mcu_frame_inner(uint16_t cmd, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(4 + payload.size());
    f[0] = static_cast<uint8_t>(cmd >> 8);
    f[1] = static_cast<uint8_t>(cmd);
    f[2] = static_cast<uint8_t>(payload.size() >> 8);
    f[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}
