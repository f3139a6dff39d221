// MCU frame format of the simulator: CRC, packing, hex text and the gateway-frame decoder.
#include "sim/sim_frame.h"

#include <cctype>
#include <cstdio>

namespace orvsim {

// Builds frames for the gateway and takes its frames apart. A frame is a start pair, a two-byte
// code, a two-byte length, the payload, a two-byte CRC and the end pair 0D 13, so it is ten bytes
// longer than its payload. Packing and decoding share the CRC routine. The decoder keeps its state
// between calls of feed, so a frame may come in pieces: buf_ holds the frame being built, junk_
// the bytes before it.
uint16_t crc16_modbus(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes pack_frame(uint8_t s1, uint8_t s2, uint16_t cmd, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 8);
    for (uint8_t b : {s1, s2, static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd),
                      static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())})
        f.push_back(b);
    f.insert(f.end(), payload.begin(), payload.end());
    // The start pair stays out of the CRC: with an 8-byte payload f holds 14 bytes here and the
    // CRC covers the last 12.
    uint16_t crc = crc16_modbus(f.data() + 2, f.size() - 2);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(0x0D);
    f.push_back(0x13);
    return f;
}

std::string hex(const uint8_t* data, size_t len) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

bool parse_hex(const std::string& text, Bytes* out) {
    out->clear();
    int nib = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (nib < 0) {
            nib = v;
        } else {
            out->push_back(static_cast<uint8_t>(nib << 4 | v));
            nib = -1;
        }
    }
    // A high digit still waiting means an odd number of digits. Separators are skipped even inside
    // a byte, so "A 3" gives A3, and empty text succeeds with no bytes.
    return nib < 0;
}

Variant variant_quatt() {
    Variant v;
    v.name = "quatt";
    v.gateway_starts = {{0xA3, 0x3A}, {0xA7, 0x7A}};
    return v;
}

Variant variant_mx() {
    Variant v;
    v.name = "mx";
    v.gateway_starts = {{0xA1, 0x1A}, {0xA7, 0x7A}};
    v.max_payload = 1490;
    return v;
}

void FrameDecoder::reject(const std::function<void(const Bytes&, const char*)>& on_bad, const char* why) {
    // Both buffers are copied and emptied before the callback, so decoding starts afresh with the
    // next byte. The rejected bytes are not searched for another start pair.
    Bytes bad = junk_;
    bad.insert(bad.end(), buf_.begin(), buf_.end());
    junk_.clear();
    buf_.clear();
    if (!bad.empty()) on_bad(bad, why);
}

Bytes FrameDecoder::take_partial() {
    Bytes b = junk_;
    b.insert(b.end(), buf_.begin(), buf_.end());
    junk_.clear();
    buf_.clear();
    return b;
}

void FrameDecoder::feed(const uint8_t* data, size_t len, const std::function<void(const Frame&)>& on_frame,
                        const std::function<void(const Bytes&, const char*)>& on_bad) {
    for (size_t i = 0; i < len; ++i) {
        const uint8_t byte = data[i];
        if (buf_.empty()) {
            bool start = false;
            for (auto& p : v_.gateway_starts) start = start || byte == p.first;
            if (start)
                buf_.push_back(byte);
            else
                junk_.push_back(byte);
            continue;
        }
        if (buf_.size() == 1) {
            bool pair = false;
            for (auto& p : v_.gateway_starts) pair = pair || (buf_[0] == p.first && byte == p.second);
            if (!pair) {
                junk_.push_back(buf_[0]);
                buf_.clear();
                // In A3 A3 3A the first A3 goes to junk_ and the second is looked at again as a
                // start. At i = 0 the unsigned index wraps and ++i brings it back to 0.
                --i;  // the byte may start a frame itself
                continue;
            }
            // Garbage is reported once a full start pair has ended it, so a run of stray bytes
            // gives one report.
            if (!junk_.empty()) {
                Bytes j = junk_;
                junk_.clear();
                on_bad(j, "garbage");
            }
        }
        buf_.push_back(byte);
        if (buf_.size() == 6) {
            size_t n = static_cast<size_t>(buf_[4] << 8 | buf_[5]);
            // Checked as soon as the length is complete; otherwise a damaged length could swallow
            // up to 65535 bytes of later frames.
            if (n > v_.max_payload) {
                reject(on_bad, "bad length");
                continue;
            }
        }
        if (buf_.size() < 6) continue;
        size_t n = static_cast<size_t>(buf_[4] << 8 | buf_[5]);
        if (buf_.size() < n + 10) continue;
        uint16_t crc = crc16_modbus(buf_.data() + 2, n + 4);
        uint16_t got = static_cast<uint16_t>(buf_[6 + n] << 8 | buf_[7 + n]);
        if (crc != got) {
            reject(on_bad, "bad CRC");
            continue;
        }
        if (buf_[8 + n] != 0x0D || buf_[9 + n] != 0x13) {
            reject(on_bad, "bad end pair");
            continue;
        }
        Frame f;
        f.s1 = buf_[0];
        f.s2 = buf_[1];
        f.cmd = static_cast<uint16_t>(buf_[2] << 8 | buf_[3]);
        f.payload.assign(buf_.begin() + 6, buf_.begin() + 6 + static_cast<long>(n));
        f.raw = buf_;
        buf_.clear();
        on_frame(f);
    }
}

}  // namespace orvsim
