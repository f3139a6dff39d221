// The shared MCU frame codec: packing, and the receive state machine under the single-bus
// (lenient end pair, zero-CRC refusal, 2..127) and a strict four-channel-style policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/mcu_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

const mcu_start_pair kMx[] = {{0xA2, 0x2A}, {0xA4, 0x4A}, {0xA8, 0x8A}};
// Three start pairs and payloads of 2 to 127 bytes. The count must match the table, since the
// policy holds only a pointer to it.
const mcu_rx_policy kLenient{kMx, 3, 2, 127, true, true};
const mcu_start_pair kQuatt[] = {{0xA2, 0x2A}};
// One start pair and up to 592 bytes, so a frame that begins with A4 4A produces no event here at
// all.
const mcu_rx_policy kStrict{kQuatt, 1, 2, 592, false, false};

Bytes pack(uint8_t s1, uint8_t s2, uint16_t cmd, const Bytes& p) {
    // The overhead is 10 bytes: start pair, command, length, CRC and end pair, two bytes each. The
    // buffer fits exactly, so the returned size must equal all of it.
    Bytes out(p.size() + MCU_FRAME_OVERHEAD);
    EXPECT_EQ(mcu_frame_pack(s1, s2, cmd, p.data(), static_cast<uint16_t>(p.size()), out.data(), out.size()),
              out.size());
    return out;
}

// Every event of a byte stream: "F<cmd>:<payload bytes>" or "D<reason>".
std::vector<std::string> events(const mcu_rx_policy& pol, const Bytes& in) {
    // One receiver state for the whole stream, so what a broken frame leaves behind affects the
    // bytes after it, as on a real line.
    mcu_rx_t rx;
    std::vector<std::string> out;
    for (uint8_t b : in) {
        const mcu_rx_event ev = mcu_rx_feed(rx, pol, b);
        if (ev.kind == mcu_rx_event::FRAME) {
            char t[16];
            // The event's size also counts the two command and two length bytes; a payload of 3
            // arrives as size 7. Bytes that complete nothing leave no entry.
            snprintf(t, sizeof t, "F%04X:%u", ev.cmd, ev.size - 4);
            out.push_back(t);
        } else if (ev.kind == mcu_rx_event::DROP) {
            out.push_back(std::string("D") + mcu_rx_drop_name(ev.reason));
        }
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}
// Cuts off the closing 0D 13 so that a test can add another ending or none.
Bytes no_end(Bytes f) {
    if (f.size() >= 2) f.erase(f.end() - 2, f.end());
    return f;
}

TEST(McuFrame, PackRefusesWhatDoesNotFit) {
    // After the start pair and command, 00 04 is the payload length with the high byte first, C7
    // DD the CRC and 0D 13 the end pair: 14 bytes in all.
    EXPECT_EQ(pack(0xA1, 0x1A, 0xFD02, {0, 0, 0xFD, 0xFD}),
              (Bytes{0xA1, 0x1A, 0xFD, 0x02, 0x00, 0x04, 0x00, 0x00, 0xFD, 0xFD, 0xC7, 0xDD, 0x0D, 0x13}));
    uint8_t small[13];
    const uint8_t p[4] = {0};
    // 13 bytes are one too few for this frame. A refusal is a returned size of 0, as it is for a
    // null payload with a length above zero.
    EXPECT_EQ(mcu_frame_pack(0xA1, 0x1A, 1, p, 4, small, sizeof small), 0u);
    EXPECT_EQ(mcu_frame_pack(0xA1, 0x1A, 1, nullptr, 4, small, sizeof small), 0u);
}

// The forward-pair frame is the plain frame of [head high, head low, pairs...], and is refused
// whole when the pairs do not fit (no partial frame reaches the bus).
TEST(McuFrame, PairsFrameIsHeadThenPairs) {
    const uint8_t pairs[] = {0x03, 0xFE, 0x05, 0x00};
    uint8_t out[32];
    // The head 0x0102 becomes the first two payload bytes, 01 02, so four bytes of pairs give a
    // payload length of 6.
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, 0x0603, 0x0102, pairs, sizeof pairs, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), pack(0xA1, 0x1A, 0x0603, {0x01, 0x02, 0x03, 0xFE, 0x05, 0x00}));
    EXPECT_EQ(Bytes(out, out + mcu_pairs_frame_pack(0xA3, 0x3A, 0x1F02, 2, nullptr, 0, out, sizeof out)),
              pack(0xA3, 0x3A, 0x1F02, {0x00, 0x02})) << "no pairs: the head alone";

    // 4 + 2 + 10 = 16 bytes is the exact fit; with 15 the frame is refused.
    uint8_t exact[sizeof pairs + 2 + MCU_FRAME_OVERHEAD];
    EXPECT_EQ(mcu_pairs_frame_pack(0xA1, 0x1A, 1, 2, pairs, sizeof pairs, exact, sizeof exact), sizeof exact);
    EXPECT_EQ(mcu_pairs_frame_pack(0xA1, 0x1A, 1, 2, pairs, sizeof pairs, exact, sizeof exact - 1), 0u);
    EXPECT_EQ(mcu_pairs_frame_pack(0xA1, 0x1A, 1, 2, nullptr, 4, out, sizeof out), 0u);
    EXPECT_EQ(mcu_pairs_frame_pack(0xA1, 0x1A, 1, 2, pairs, 4, nullptr, 64), 0u);
    EXPECT_EQ(mcu_pairs_frame_pack(0xA1, 0x1A, 1, 2, pairs, 4, out, 5), 0u);

    uint8_t payload[6];
    EXPECT_EQ(mcu_pairs_payload(0xABCD, pairs, sizeof pairs, payload, sizeof payload), 6u);
    EXPECT_EQ(Bytes(payload, payload + 6), (Bytes{0xAB, 0xCD, 0x03, 0xFE, 0x05, 0x00}));
    // The payload alone needs 6 bytes, two for the head and four for the pairs, so 5 are refused.
    EXPECT_EQ(mcu_pairs_payload(1, pairs, sizeof pairs, payload, 5), 0u);
}

TEST(McuFrame, PairCollectorCountsAndStopsAtItsSize) {
    // The size is in bytes: 4 hold two pairs. n counts bytes and count counts pairs, so both must
    // stay unchanged when a third pair is turned away.
    mcu_pairs_t<4> f;
    f.add(0xA3, 0x10);
    f.add(0x03, 0x2E);
    f.add(0x05, 0x2E);  // does not fit: left out, not counted
    EXPECT_EQ(f.n, 4);
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(Bytes(f.b, f.b + f.n), (Bytes{0xA3, 0x10, 0x03, 0x2E}));
}

TEST(McuFrame, ReceivePoliciesTable) {
    const Bytes a = pack(0xA2, 0x2A, 0x7003, {1, 2, 3});
    const Bytes b = pack(0xA4, 0x4A, 0x2101, {4, 5});
    struct Case {
        const char* name;
        Bytes in;
        std::vector<std::string> lenient, strict;
    };
    // With the end pair lost, the lenient policy delivers the first frame and still uses the A4
    // that follows as the start of the next one; the strict policy reports a bad end and does not
    // know A4 as a start. In the noise row the A2 just before the frame is followed by another A2,
    // which is taken as a new first byte, so the frame survives.
    const std::vector<Case> cases = {
        {"plain", a, {"F7003:3"}, {"F7003:3"}},
        {"second pair", b, {"F2101:2"}, {}},
        {"13 without 0D", cat({no_end(a), {0x13}}), {"F7003:3"}, {"Dbad_end"}},
        {"0D 0D 13", cat({no_end(a), {0x0D, 0x0D, 0x13}}), {"F7003:3"}, {"Dbad_end"}},
        {"end pair lost", cat({no_end(a), b}), {"F7003:3", "F2101:2"}, {"Dbad_end"}},
        {"length 1", pack(0xA2, 0x2A, 0x7003, {1}), {"Dinvalid_length"}, {"Dinvalid_length"}},
        {"length 200", pack(0xA2, 0x2A, 0x7003, Bytes(200, 1)), {"Dinvalid_length"}, {"F7003:200"}},
        {"noise then frame", cat({{0x00, 0xA2, 0x00, 0xA2}, a}), {"F7003:3"}, {"F7003:3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events(kLenient, c.in), c.lenient) << c.name;
        EXPECT_EQ(events(kStrict, c.in), c.strict) << c.name;
    }
    Bytes bad = a;
    // Index 8 is the third payload byte, after two start, two command and two length bytes.
    // Flipping its lowest bit turns 3 into 2 under an unchanged CRC.
    bad[8] ^= 1;
    EXPECT_EQ(events(kLenient, bad), (std::vector<std::string>{"Dcrc_mismatch"}));
}

// The four-channel receiver: any first start byte with any second one, and a wrong second byte
// is not taken as a new first one.
TEST(McuFrame, MixedPairsKeepTheBytesReceived) {
    // The last two flags allow mixed start pairs and turn off the retry that takes a wrong second
    // byte as a new first one.
    const mcu_rx_policy mixed{kMx, 3, 2, 592, false, false, true, false};
    struct row {
        const char* name;
        Bytes in;
        std::vector<std::string> want;
        uint8_t h, l;  // start bytes of the last frame
    };
    // In A2 A2 2A the second A2 is used up as a wrong second byte, and 2A cannot begin a frame, so
    // the whole frame is lost. After A2 11 the receiver is back at the start and the next full
    // pair works.
    const std::vector<row> rows = {
        {"own pair", pack(0xA4, 0x4A, 0x2101, {1, 2}), {"F2101:2"}, 0xA4, 0x4A},
        {"mixed pair", pack(0xA2, 0x8A, 0x2101, {1, 2}), {"F2101:2"}, 0xA2, 0x8A},
        {"A8 then 2A", pack(0xA8, 0x2A, 0x7003, {1, 2, 3}), {"F7003:3"}, 0xA8, 0x2A},
        {"A2 A2 2A is no frame", cat({{0xA2}, pack(0xA2, 0x2A, 0x2101, {1, 2})}), {}, 0, 0},
        {"second byte not a start", cat({{0xA2, 0x11}, pack(0xA2, 0x2A, 0x2101, {1, 2})}), {"F2101:2"}, 0xA2, 0x2A},
    };
    for (const auto& r : rows) {
        mcu_rx_t rx;
        std::vector<std::string> got;
        for (uint8_t b : r.in) {
            const mcu_rx_event ev = mcu_rx_feed(rx, mixed, b);
            if (ev.kind == mcu_rx_event::FRAME) {
                got.push_back("F" + std::string(ev.cmd == 0x2101 ? "2101" : "7003") + ":" + std::to_string(ev.size - 4));
                // The start bytes must still be readable from the state when the frame is
                // reported. Rows without a frame never get here, so their zeros are not compared.
                EXPECT_EQ(rx.start_h, r.h) << r.name;
                EXPECT_EQ(rx.start_l, r.l) << r.name;
            }
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
    // Without mixing, a foreign second byte is no start.
    EXPECT_EQ(events(kLenient, pack(0xA2, 0x8A, 0x2101, {1, 2})), std::vector<std::string>{});
}

TEST(ModbusCrc16, CheckValueAndEmpty) {
    const char* digits = "123456789";
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for these nine digits. With no bytes
    // the result is the starting value 0xFFFF.
    EXPECT_EQ(Modbus_CRC16(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
    EXPECT_EQ(Modbus_CRC16(reinterpret_cast<const uint8_t*>(digits), 0), 0xFFFF);
    // A frame with its CRC appended low byte first checks to zero, the usual MODBUS property.
    uint8_t f[6] = {0x1F, 0x02, 0x00, 0x04};
    uint16_t c = Modbus_CRC16(f, 4);
    // The order matters: with the high byte first the CRC over all six bytes would not come out as
    // zero in general.
    f[4] = static_cast<uint8_t>(c & 0xFF);
    f[5] = static_cast<uint8_t>(c >> 8);
    EXPECT_EQ(Modbus_CRC16(f, 6), 0);
}

}  // namespace
