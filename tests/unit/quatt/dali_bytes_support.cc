// Hex text of MCU frames for the table-driven tests.
#include "dali_bytes_support.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> v;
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
    if (!s.empty()) s.pop_back();
    return s;
}

std::vector<uint8_t> code_frame(uint16_t cmd, const std::string& payload) {
    auto p = hex_bytes(payload);
    // Sized once and filled in place: GCC 12 takes an insert after a four-byte list for a
    // write past its end (-Warray-bounds).
    std::vector<uint8_t> f(4 + p.size());
    f[0] = static_cast<uint8_t>(cmd >> 8);
    f[1] = static_cast<uint8_t>(cmd);
    f[2] = static_cast<uint8_t>(p.size() >> 8);
    f[3] = static_cast<uint8_t>(p.size());
    std::copy(p.begin(), p.end(), f.begin() + 4);
    return f;
}
