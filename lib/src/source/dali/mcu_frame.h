// MCU frame codec shared by both programs' serial links: packing of a frame (start pair, code,
// length, payload, CRC-16/MODBUS, 0D 13) and the byte-wise receive state machine. What differs
// between the links (accepted start pairs, payload limits, end-pair and zero-CRC rules) is
// passed in as a policy.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t MCU_FRAME_OVERHEAD = 10;  // start pair, code, length, CRC, end pair
constexpr size_t MCU_RX_BUFFER = 1500;

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF) over command, length and payload; 0xFFFF
// for no bytes. Frames carry it high byte first.
uint16_t Modbus_CRC16(const uint8_t* data, size_t length);

// Builds a complete frame into out; its length, or 0 when it does not fit out_size.
size_t mcu_frame_pack(uint8_t start_h, uint8_t start_l, uint16_t cmd, const uint8_t* payload,
                      uint16_t length, uint8_t* out, size_t out_size);

// The payload of the DALI forward commands: a 16-bit word (the frame count, or the channel
// where the command carries one) high byte first, then the pairs. Its length, or 0 when it does
// not fit out_size.
size_t mcu_pairs_payload(uint16_t head, const uint8_t* pairs, uint16_t len, uint8_t* out, size_t out_size);
// That payload packed as one frame; its length, or 0 when it does not fit out_size.
size_t mcu_pairs_frame_pack(uint8_t start_h, uint8_t start_l, uint16_t cmd, uint16_t head, const uint8_t* pairs,
                            uint16_t len, uint8_t* out, size_t out_size);

// DALI forward pairs collected for one such frame, and how many; a pair that does not fit is
// left out.
template <size_t N>
struct mcu_pairs_t {
    uint8_t b[N];
    int n = 0;
    uint16_t count = 0;
    void add(uint8_t a, uint8_t d) {
        if (n + 2 > static_cast<int>(N)) return;
        b[n++] = a;
        b[n++] = d;
        ++count;
    }
};

struct mcu_start_pair {
    uint8_t h, l;
};

struct mcu_rx_policy {
    const mcu_start_pair* pairs;  // accepted start pairs, in matching order
    size_t pair_count;
    uint16_t min_len, max_len;  // accepted payload lengths
    bool drop_zero_crc;         // a received CRC of 0000 is refused even when it matches
    // Lenient end: after a good CRC, 0x13 completes (with or without 0x0D before it) and other
    // bytes are skipped; the first byte of a start pair completes the frame and starts the next
    // one, so a lost end pair never swallows what follows. Strict: exactly 0D 13, else dropped.
    bool lenient_end;
    // Any first byte of the pairs may be followed by any second byte of the pairs (the frame
    // keeps the two bytes received); otherwise the second byte must be its own pair's.
    bool mixed_pairs = false;
    // A wrong second byte that is itself a first byte starts a new frame (A2 A2 2A); otherwise
    // the receiver hunts again from the next byte.
    bool restart_on_bad_second = true;
};

enum mcu_rx_drop_e : uint8_t {
    MCU_RX_INVALID_LENGTH = 1,
    MCU_RX_ZERO_CRC = 2,
    MCU_RX_CRC_MISMATCH = 3,
    MCU_RX_BAD_END = 4,
};
const char* mcu_rx_drop_name(mcu_rx_drop_e reason);  // "invalid_length", "zero_crc", ...

// Receive states.
enum mcu_rx_state_e : uint8_t {
    MCU_RX_HUNT = 0,        // waiting for a first start byte
    MCU_RX_START_2 = 1,     // waiting for the second start byte
    MCU_RX_CMD_H = 2,
    MCU_RX_CMD_L = 3,
    MCU_RX_LEN_H = 4,
    MCU_RX_LEN_L = 5,
    MCU_RX_PAYLOAD = 6,     // payload and CRC
    MCU_RX_END_0D = 7,
    MCU_RX_END_13 = 8,
};

struct mcu_rx_t {
    uint8_t state = MCU_RX_HUNT;
    uint8_t start_h = 0, start_l = 0;
    uint16_t length = 0;
    uint16_t point = 0;  // payload and CRC bytes received
    // Command, length, payload and CRC of the frame being received.
    std::array<uint8_t, MCU_RX_BUFFER> buffer{};
};

struct mcu_rx_event {
    enum kind_e : uint8_t { NONE = 0, FRAME = 1, DROP = 2 } kind = NONE;
    const uint8_t* frame = nullptr;  // FRAME: command .. payload end (valid until the next byte)
    uint16_t size = 0;               // FRAME: length + 4
    mcu_rx_drop_e reason{};          // DROP
    uint16_t cmd = 0, length = 0, crc_received = 0, crc_computed = 0;
};

void mcu_rx_reset(mcu_rx_t& rx);
// Feeds one received byte; at most one frame or drop comes out of each byte.
mcu_rx_event mcu_rx_feed(mcu_rx_t& rx, const mcu_rx_policy& policy, uint8_t byte);
