// Bytes as the tests compare them: "A3 3A 1F 02", upper case, one blank apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"

inline std::string hex_spaced(const uint8_t* p, size_t n) {
    std::string s = hex_text(p, n);
    if (!s.empty()) s.pop_back();
    return s;
}
