// Hex text of MCU frames for the table-driven tests.
#include "dali_bytes_support.h"

#include <cstdio>

#include "platform/text.h"
#include "testutil/mcu_frames.h"

// Turns hex text into bytes and back for the test tables, and builds a whole frame from a command
// code and a hex payload.
std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> v;
    // Needs two characters for each byte, so a single digit at the end is left out: "A3 3" gives
    // just A3. Text that is not hex makes std::stoi throw.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    std::string s = hex_text(bytes.data(), bytes.size());
    // The buffer version leaves a blank after the last byte; it is cut here so the result matches
    // table text. Empty input has nothing to cut.
    if (!s.empty()) s.pop_back();
    return s;
}

std::vector<uint8_t> code_frame(uint16_t cmd, const std::string& payload) {
    auto p = hex_bytes(payload);
    return mcu_frame_inner(cmd, p);
}
