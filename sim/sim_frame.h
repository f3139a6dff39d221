// MCU frame format as the simulator speaks it: CRC-16/MODBUS, packing, hex text, and a decoder
// for the frames the gateway sends. Written independently of the gateway's own code, so that
// tests compare two implementations of the same wire format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvsim {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS computed bit by bit (reflected 0xA001, initial 0xFFFF, no final XOR).
uint16_t crc16_modbus(const uint8_t* data, size_t len);

// Start pair, code, length, payload, CRC (high byte first), 0D 13.
Bytes pack_frame(uint8_t s1, uint8_t s2, uint16_t cmd, const Bytes& payload);

std::string hex(const uint8_t* data, size_t len);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
// "A3 3A 1F02" or "a33a1f02" style text to bytes; false on odd digits or other characters.
bool parse_hex(const std::string& text, Bytes* out);

struct Frame {
    uint8_t s1 = 0, s2 = 0;
    uint16_t cmd = 0;
    Bytes payload;
    Bytes raw;  // the whole frame as received
};

// Which start pairs each side uses: the four-channel program sends A3 3A and A7 7A, the
// single-bus program A1 1A and A7 7A; the MCU answers A2 2A, A4 4A or A8 8A.
struct Variant {
    std::string name;
    std::vector<std::pair<uint8_t, uint8_t>> gateway_starts;
    uint8_t reply_s1 = 0xA2, reply_s2 = 0x2A;
    uint8_t poll_s1 = 0xA4, poll_s2 = 0x4A;
    uint8_t maint_s1 = 0xA8, maint_s2 = 0x8A;
    uint16_t max_payload = 592;
};
Variant variant_quatt();
Variant variant_mx();

// Byte-wise decoder of gateway frames. Complete frames go to on_frame; bytes that form no frame
// (garbage, bad CRC, bad end pair, bad length) go to on_bad with a reason.
class FrameDecoder {
public:
    explicit FrameDecoder(Variant v) : v_(std::move(v)) {}
    void feed(const uint8_t* data, size_t len, const std::function<void(const Frame&)>& on_frame,
              const std::function<void(const Bytes&, const char*)>& on_bad);
    // Bytes held in a partial frame (reported as bad when the caller decides the line went quiet).
    Bytes take_partial();

private:
    void reject(const std::function<void(const Bytes&, const char*)>& on_bad, const char* why);
    Variant v_;
    Bytes buf_;
    Bytes junk_;
};

}  // namespace orvsim
