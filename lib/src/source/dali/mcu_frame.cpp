// MCU frame packing, the CRC and the receive state machine, parameterised by the link's policy.
#include "mcu_frame.h"

#include <cstring>

namespace {

// Start pair, code, length, CRC and end pair around a payload already at out + 6.
size_t frame_close(uint8_t start_h, uint8_t start_l, uint16_t cmd, uint16_t length, uint8_t* out) {
    out[0] = start_h;
    out[1] = start_l;
    out[2] = static_cast<uint8_t>(cmd >> 8);
    out[3] = static_cast<uint8_t>(cmd);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    // The CRC leaves out the start pair and covers code, length and payload, so those bytes must
    // be in place before it is computed: a 3-byte payload gives 7 bytes from out + 2.
    const uint16_t crc = Modbus_CRC16(out + 2, static_cast<size_t>(length) + 4);
    out[6 + length] = static_cast<uint8_t>(crc >> 8);
    out[7 + length] = static_cast<uint8_t>(crc);
    out[8 + length] = 0x0D;
    out[9 + length] = 0x13;
    return static_cast<size_t>(length) + MCU_FRAME_OVERHEAD;
}

}  // namespace

size_t mcu_frame_pack(uint8_t start_h, uint8_t start_l, uint16_t cmd, const uint8_t* payload,
                      uint16_t length, uint8_t* out, size_t out_size) {
    const size_t total = static_cast<size_t>(length) + MCU_FRAME_OVERHEAD;
    // Checked before the first write, so a refused frame leaves out untouched. A 3-byte payload
    // needs 13 bytes of room; an empty payload may come with a null pointer.
    if (!out || out_size < total || (length > 0 && !payload)) return 0;
    if (length > 0) std::memcpy(out + 6, payload, length);
    return frame_close(start_h, start_l, cmd, length, out);
}

size_t mcu_pairs_payload(uint16_t head, const uint8_t* pairs, uint16_t len, uint8_t* out, size_t out_size) {
    const size_t total = static_cast<size_t>(len) + 2;
    if (!out || out_size < total || (len > 0 && !pairs)) return 0;
    out[0] = static_cast<uint8_t>(head >> 8);
    out[1] = static_cast<uint8_t>(head);
    if (len > 0) std::memcpy(out + 2, pairs, len);
    return total;
}

size_t mcu_pairs_frame_pack(uint8_t start_h, uint8_t start_l, uint16_t cmd, uint16_t head, const uint8_t* pairs,
                            uint16_t len, uint8_t* out, size_t out_size) {
    // The room check keeps the subtraction below from wrapping, and the limit on len keeps len + 2
    // within the 16-bit length field: 65533 bytes of pairs at most.
    if (!out || out_size < MCU_FRAME_OVERHEAD || len > 0xFFFF - 2) return 0;
    const size_t payload = mcu_pairs_payload(head, pairs, len, out + 6, out_size - MCU_FRAME_OVERHEAD);
    if (!payload) return 0;
    return frame_close(start_h, start_l, cmd, static_cast<uint16_t>(payload), out);
}

const char* mcu_rx_drop_name(mcu_rx_drop_e reason) {
    switch (reason) {
        case MCU_RX_INVALID_LENGTH: return "invalid_length";
        case MCU_RX_ZERO_CRC: return "zero_crc";
        case MCU_RX_CRC_MISMATCH: return "crc_mismatch";
        case MCU_RX_BAD_END: return "bad_end";
    }
    return "unknown";
}

void mcu_rx_reset(mcu_rx_t& rx) {
    rx.state = MCU_RX_HUNT;
    rx.length = 0;
    rx.point = 0;
}

namespace {

// When two pairs share a first byte, the earlier one in the policy supplies the expected second
// byte.
const mcu_start_pair* match_start(const mcu_rx_policy& p, uint8_t byte) {
    for (size_t i = 0; i < p.pair_count; ++i)
        if (p.pairs[i].h == byte) return &p.pairs[i];
    return nullptr;
}

bool second_matches(const mcu_rx_t& rx, const mcu_rx_policy& p, uint8_t byte) {
    if (!p.mixed_pairs) return byte == rx.start_l;
    for (size_t i = 0; i < p.pair_count; ++i)
        if (p.pairs[i].l == byte) return true;
    return false;
}

// The event is filled before the reset because the reset clears rx.length. Drops decided without a
// CRC comparison report both CRC values as 0.
mcu_rx_event drop(mcu_rx_t& rx, mcu_rx_drop_e reason, uint16_t got = 0, uint16_t want = 0) {
    mcu_rx_event ev;
    ev.kind = mcu_rx_event::DROP;
    ev.reason = reason;
    ev.cmd = static_cast<uint16_t>(rx.buffer[0] << 8 | rx.buffer[1]);
    ev.length = rx.length;
    ev.crc_received = got;
    ev.crc_computed = want;
    mcu_rx_reset(rx);
    return ev;
}

// The event points into rx.buffer without copying, so the buffer must stay untouched here; the
// next frame's command byte overwrites it. A 3-byte payload gives size 7.
mcu_rx_event complete(mcu_rx_t& rx) {
    mcu_rx_event ev;
    ev.kind = mcu_rx_event::FRAME;
    ev.frame = rx.buffer.data();
    ev.size = static_cast<uint16_t>(rx.length + 4);
    ev.cmd = static_cast<uint16_t>(rx.buffer[0] << 8 | rx.buffer[1]);
    ev.length = rx.length;
    rx.state = MCU_RX_HUNT;
    return ev;
}

// Changes nothing when the byte matches no pair, so the caller must already have put the state
// where it should stay.
bool begin(mcu_rx_t& rx, const mcu_rx_policy& p, uint8_t byte) {
    const mcu_start_pair* pair = match_start(p, byte);
    if (!pair) return false;
    rx.start_h = pair->h;
    rx.start_l = pair->l;
    rx.state = MCU_RX_START_2;
    return true;
}

}  // namespace

mcu_rx_event mcu_rx_feed(mcu_rx_t& rx, const mcu_rx_policy& p, uint8_t byte) {
    switch (rx.state) {
        case MCU_RX_HUNT:
            begin(rx, p, byte);
            return {};
        case MCU_RX_START_2:
            if (second_matches(rx, p, byte)) {
                rx.start_l = byte;
                rx.state = MCU_RX_CMD_H;
            } else {
                rx.state = MCU_RX_HUNT;
                if (p.restart_on_bad_second) begin(rx, p, byte);  // A2 A2 2A still starts a frame
            }
            return {};
        case MCU_RX_CMD_H:
        case MCU_RX_CMD_L:
        case MCU_RX_LEN_H:
            // States 2, 3 and 4 map to buffer positions 0, 1 and 2, so these enum values must stay
            // consecutive and in this order.
            rx.buffer[rx.state - MCU_RX_CMD_H] = byte;
            ++rx.state;
            return {};
        case MCU_RX_LEN_L: {
            rx.buffer[3] = byte;
            rx.length = static_cast<uint16_t>(rx.buffer[2] << 8 | byte);
            // The 6 stands for code, length and CRC around the payload. With a 1500-byte buffer
            // 1494 is the longest payload, even if the policy allows more; this check bounds the
            // writes of the payload state.
            if (rx.length < p.min_len || rx.length > p.max_len ||
                static_cast<size_t>(rx.length) + 6 > rx.buffer.size())
                return drop(rx, MCU_RX_INVALID_LENGTH);
            rx.point = 0;
            rx.state = MCU_RX_PAYLOAD;
            return {};
        }
        case MCU_RX_PAYLOAD: {
            // point counts payload and CRC together. For length 3 the state takes 5 bytes into
            // positions 4 to 8, with the CRC at 7 and 8.
            rx.buffer[4 + rx.point++] = byte;
            if (rx.point < rx.length + 2) return {};
            const uint16_t got = static_cast<uint16_t>(rx.buffer[4 + rx.length] << 8 | rx.buffer[5 + rx.length]);
            const uint16_t want = Modbus_CRC16(rx.buffer.data(), static_cast<size_t>(rx.length) + 4);
            // Tested before the comparison, so under this policy a zero CRC is reported as
            // zero_crc whether or not it matches.
            if (p.drop_zero_crc && got == 0) return drop(rx, MCU_RX_ZERO_CRC, got, want);
            if (got != want) return drop(rx, MCU_RX_CRC_MISMATCH, got, want);
            rx.state = MCU_RX_END_0D;
            return {};
        }
        case MCU_RX_END_0D:
        case MCU_RX_END_13:
            if (!p.lenient_end) {
                if (rx.state == MCU_RX_END_0D && byte == 0x0D) {
                    rx.state = MCU_RX_END_13;
                    return {};
                }
                if (rx.state == MCU_RX_END_13 && byte == 0x13) return complete(rx);
                return drop(rx, MCU_RX_BAD_END);
            }
            if (byte == 0x13) return complete(rx);
            if (byte == 0x0D) {
                rx.state = MCU_RX_END_13;
                return {};
            }
            // complete() has to run before begin(), since it sets the state to hunting. begin()
            // leaves the buffer alone, so the returned frame is still intact while the next one
            // starts.
            if (match_start(p, byte)) {
                mcu_rx_event ev = complete(rx);
                begin(rx, p, byte);
                return ev;
            }
            return {};
        default:
            mcu_rx_reset(rx);
            return {};
    }
}

// ---- CRC-16/MODBUS ---------------------------------------------------------------------------

namespace {
struct crc_tables {
    uint8_t hi[256];
    uint8_t lo[256];
    crc_tables() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i);
            // Eight shift steps per index, one for each bit. Index 1 ends at 0xC0C1, stored as hi
            // 0xC0 and lo 0xC1.
            for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
            lo[i] = static_cast<uint8_t>(crc & 0xFF);
            hi[i] = static_cast<uint8_t>(crc >> 8);
        }
    }
};
const crc_tables& tables() {
    // Built on the first call; C++ guarantees a single initialisation even when several threads
    // arrive together.
    static const crc_tables t;
    return t;
}
}  // namespace

uint16_t Modbus_CRC16(const uint8_t* data, size_t length) {
    const crc_tables& t = tables();
    uint16_t crc = 0xFFFF;
    if (!data) return crc;
    for (size_t i = 0; i < length; ++i) {
        uint8_t idx = static_cast<uint8_t>((crc ^ data[i]) & 0xFF);
        // The two table halves are joined again into the 16-bit entry for the low byte and
        // combined with the remaining high byte.
        crc = static_cast<uint16_t>((crc >> 8) ^ (static_cast<uint16_t>(t.hi[idx]) << 8) ^ t.lo[idx]);
    }
    return crc;
}
