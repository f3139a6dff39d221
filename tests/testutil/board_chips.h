// The board chips' stand-in files as the tests build and read them: the LoRa concentrator's
// register file fresh from reset, and the fields of the NFC tag's text file.
#pragma once
#include <cstdint>
#include <string>

#include "platform/lora_hal.h"
#include "platform/text.h"

// Every register byte of the concentrator after a reset (each field at its default).
inline std::string lora_reset_image() {
    std::string img;
    for (uint16_t i = 0; i < LGW_TOTAL_REGS; ++i) {
        const lgw_reg_s& r = loregs[i];
        if (img.size() <= r.addr) img.resize(r.addr + 1u, '\0');
        const uint8_t mask = static_cast<uint8_t>(((1u << r.leng) - 1u) << r.offs);
        uint8_t b = static_cast<uint8_t>(img[r.addr]);
        b = static_cast<uint8_t>((b & ~mask) | ((static_cast<uint32_t>(r.dflt) << r.offs) & mask));
        img[r.addr] = static_cast<char>(b);
    }
    return img;
}

// The value of "key=" in the tag's file ("" when missing).
inline std::string tag_field(const std::string& file, const std::string& key) {
    const std::string k = key + "=";
    size_t at = file.rfind("\n" + k);
    at = file.compare(0, k.size(), k) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    if (at == std::string::npos) return "";
    const size_t end = file.find('\n', at);
    return file.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

// One byte of a hex field of the tag's file (-1 when outside it).
inline int tag_byte(const std::string& file, const std::string& key, size_t index) {
    const std::string hex = tag_field(file, key);
    if (hex.size() < 2 * index + 2) return -1;
    return hexStrToInt(hex.c_str() + 2 * index, 2);
}
