// Fuzz target of the MCU receive state machine: any byte stream must leave only well-formed
// frames on the receive ring, each one present in the input with its start pair, a correct CRC
// and the 0D 13 end pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/shared_setup.h"
#include "fuzz_env.h"  // logging off, private root, no commands
#include "dali/frame_ring.h"
#include "dali/uart2.h"

namespace {

uint16_t crc_bitwise(const uint8_t* d, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= d[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    }
    return c;
}

bool in_input(const uint8_t* data, size_t size, const uint8_t* inward, size_t len) {
    const size_t total = len + 6;
    for (size_t i = 0; i + total <= size; ++i) {
        const uint8_t s1 = data[i], s2 = data[i + 1];
        if ((s1 != 0xA2 && s1 != 0xA4 && s1 != 0xA8) || (s2 != 0x2A && s2 != 0x4A && s2 != 0x8A)) continue;
        if (std::memcmp(data + i + 2, inward, len) != 0) continue;
        const uint16_t crc = crc_bitwise(inward, len);
        const uint8_t* t = data + i + 2 + len;
        if (t[0] == (crc >> 8) && t[1] == (crc & 0xFF) && t[2] == 0x0D && t[3] == 0x13) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        frame_init();
        return true;
    }();
    (void)ready;
    uart_receive_reset();
    for (size_t i = 0; i < size; ++i) uart_receive_byte(data[i]);
    uint8_t buf[FRAME_UART_PAYLOAD];
    uint16_t len = 0;
    while (uartRxFrameRead(buf, &len) == FRAME_RING_OK) {
        if (len < 6 || len > 596) std::abort();
        const uint16_t n = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        if (n < 2 || n > 592 || len != n + 4u) std::abort();
        if (!in_input(data, size, buf, len)) std::abort();
    }
    return 0;
}
