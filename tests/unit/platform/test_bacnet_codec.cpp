/*
 * Pins the BACnet wire format by comparing encoder output with fixed byte vectors and feeding the
 * same bytes back to the decoders. Two small helpers wrap a Writer and a Reader for single
 * application values; the header tests use those classes directly. A Reader's position is the
 * state that successive decode calls share, so they must follow the order of the bytes: BVLC, then
 * NPDU, then APDU. The refusal tests feed shortened or contradictory input and expect false, with
 * the position unmoved where a caller may try another decoder next.
 */
#include "platform/bacnet_codec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace bacnet;

namespace {

// The Writer is fresh for each call, so the result holds this one value and nothing left over from
// an earlier one.
std::vector<uint8_t> enc(const Value& v) {
    Writer w;
    encode_app_value(w, v);
    return w.out;
}

// Success also requires that the bytes are used up, so a decoder that stops one byte early fails
// here even if it returned true.
bool dec(const std::vector<uint8_t>& bytes, Value& v) {
    Reader r(bytes.data(), bytes.size());
    return decode_app_value(r, v) && r.left() == 0;
}

}  // namespace

// Hand-computed encodings of ASHRAE 135 clause 20.2, both ways.
TEST(BacnetCodec, ApplicationValuesMatchTheStandardBytes) {
    // The first octet holds the tag number in its high half and the length in its low three bits:
    // 1476 is 0x05C4, so 0x22 means tag 2 with two bytes. Integers take the shortest form; -129
    // needs two bytes because one signed byte ends at -128. A boolean keeps its value in the
    // length bits. The double's length 8 does not fit there, so 0x55 announces a length byte.
    // Object 8, 1234 packs as 8 << 22 | 1234 = 0x020004D2.
    struct Case {
        Value v;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {make_null(), {0x00}},
        {make_bool(true), {0x11}},
        {make_bool(false), {0x10}},
        {make_unsigned(0), {0x21, 0x00}},
        {make_unsigned(1476), {0x22, 0x05, 0xC4}},
        {make_unsigned(0x12345678), {0x24, 0x12, 0x34, 0x56, 0x78}},
        {make_signed(-1), {0x31, 0xFF}},
        {make_signed(-129), {0x32, 0xFF, 0x7F}},
        {make_signed(72), {0x31, 0x48}},
        {make_real(1.0f), {0x44, 0x3F, 0x80, 0x00, 0x00}},
        {make_double(1.0), {0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {make_enum(3), {0x91, 0x03}},
        {make_char_string("AB"), {0x73, 0x00, 0x41, 0x42}},
        {make_bit_string({true, false, true}), {0x82, 0x05, 0xA0}},
        {make_object_id(8, 1234), {0xC4, 0x02, 0x00, 0x04, 0xD2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enc(c.v), c.bytes) << int(c.v.tag);
        // The decoded value is checked by encoding it again, which compares contents without
        // needing an equality operator on Value.
        Value back;
        ASSERT_TRUE(dec(c.bytes, back)) << int(c.v.tag);
        EXPECT_EQ(enc(back), c.bytes) << int(c.v.tag);
    }
    // 0x65 is tag 6 with an extended length, 0xFE says that a two-byte length follows, and 0x012C
    // is 300. This form is for lengths too large for the single extra byte.
    std::vector<uint8_t> long_octets = {0x65, 0xFE, 0x01, 0x2C};
    // The four header bytes stay and 300 content bytes are appended, which makes the stated length
    // true.
    long_octets.resize(4 + 300, 0xAA);
    Value v;
    ASSERT_TRUE(dec(long_octets, v));
    EXPECT_EQ(v.bytes.size(), 300u);
    EXPECT_EQ(enc(v), long_octets);
}

TEST(BacnetCodec, ContextTagsAndExtendedNumbers) {
    Writer w;
    // 76 gives 0x19 0x4C: tag 1, the context bit 0x08, length 1. Tag 20 does not fit in the high
    // half of the octet, so the next call gives 0xF9 and a separate number byte 0x14.
    encode_context_unsigned(w, 1, 76);
    encode_context_unsigned(w, 20, 5);
    encode_opening(w, 3);
    encode_closing(w, 3);
    encode_context_object_id(w, 0, 8, 1234);
    EXPECT_EQ(w.out, (std::vector<uint8_t>{0x19, 0x4C, 0xF9, 0x14, 0x05, 0x3E, 0x3F, 0x0C, 0x02, 0x00, 0x04, 0xD2}));
    // One Reader walks through the whole sequence. The refused calls between the successful ones
    // must not move it, or the later calls would start in the wrong place.
    Reader r(w.out.data(), w.out.size());
    uint32_t u = 0, id = 0;
    EXPECT_FALSE(decode_context_unsigned(r, 2, u));  // wrong tag number leaves the reader alone
    EXPECT_TRUE(decode_context_unsigned(r, 1, u));
    EXPECT_EQ(u, 76u);
    EXPECT_TRUE(decode_context_unsigned(r, 20, u));
    EXPECT_EQ(u, 5u);
    // The next octet is the opening tag 0x3E, so asking for a closing tag must fail and leave it
    // there for the following line.
    EXPECT_FALSE(decode_closing(r, 3));
    EXPECT_TRUE(decode_opening(r, 3));
    EXPECT_TRUE(decode_closing(r, 3));
    EXPECT_TRUE(decode_context_object_id(r, 0, id));
    // The decoded id is the packed 32-bit form, type and instance together, so it is compared with
    // object_id() and not with 1234.
    EXPECT_EQ(id, object_id(8, 1234));
    EXPECT_EQ(r.left(), 0u);
}

// Lengths that lie, bad contents and deep nesting fail without reading past the end.
TEST(BacnetCodec, LyingOrTruncatedValuesAreRefused) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x65, 0x05, 0x01, 0x02},              // octet string of 5 with 2 present
        {0x65, 0xFE, 0x01},                     // extended length cut
        {0x65, 0xFF, 0x00, 0x00, 0x10},         // 4-byte length cut / lying
        {0x25, 0x05, 1, 2, 3, 4, 5},            // unsigned of 5 bytes
        {0x20},                                 // unsigned of 0 bytes
        {0x43, 0x3F, 0x80, 0x00},               // real of 3 bytes
        {0x70},                                 // character string without its charset byte
        {0x82, 0x09, 0x00},                     // bit string with 9 unused bits
        {0x81, 0x03},                           // empty bit string claiming unused bits
        {0x12},                                 // boolean with value 2
        {0xD1, 0x00},                           // reserved application tag 13
        {0x19, 0x4C},                           // a context tag is no application value
        {0xF1},                                 // extended tag number cut
    };
    for (const auto& b : bad) {
        Value v;
        // For the empty case data() may be a null pointer, so the Reader has to manage with a size
        // of 0 without touching it.
        Reader r(b.data(), b.size());
        EXPECT_FALSE(decode_app_value(r, v)) << b.size();
        // A refused value leaves the position at the start, even where the tag itself was readable
        // before the contents turned out wrong.
        EXPECT_EQ(r.pos, 0u);
    }
    std::vector<uint8_t> deep;
    // 0x0E opens and 0x0F closes context tag 0. The 17 levels are balanced, so the refusal comes
    // from the depth and not from a missing closing tag.
    for (int k = 0; k < 17; ++k) deep.push_back(0x0E);
    for (int k = 0; k < 17; ++k) deep.push_back(0x0F);
    Reader r1(deep.data(), deep.size());
    EXPECT_FALSE(skip_element(r1));
    // Opening tag 3 and a complete unsigned 1, but the data ends before 0x3F closes the element.
    const std::vector<uint8_t> open_only = {0x3E, 0x21, 0x01};
    Reader r2(open_only.data(), open_only.size());
    EXPECT_FALSE(skip_element(r2));
    // The element runs from 0x3E at offset 0 to the matching 0x3F at offset 8, with an inner pair
    // and a string between them. Skipping it ends at 9 and leaves the unsigned 0x21 0x09 unread.
    const std::vector<uint8_t> nested = {0x3E, 0x0E, 0x21, 0x01, 0x0F, 0x72, 0x00, 0x41, 0x3F, 0x21, 0x09};
    Reader r3(nested.data(), nested.size());
    EXPECT_TRUE(skip_element(r3));
    EXPECT_EQ(r3.pos, 9u);
}

TEST(BacnetCodec, BvllNpduAndApduHeaders) {
    // Unranged Who-Is, local broadcast.
    const std::vector<uint8_t> who_is = {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};
    Bvll b;
    ASSERT_TRUE(decode_bvll(who_is.data(), who_is.size(), b));
    EXPECT_EQ(b.function, BVLC_ORIGINAL_BROADCAST_NPDU);
    EXPECT_EQ(b.npdu_offset, 4u);
    // The NPDU decoder leaves the Reader on the first APDU octet, so the same Reader goes on to
    // decode_apdu. Here the NPDU is 0x01 0x00 and the APDU 0x10 0x08.
    Reader r(who_is.data() + 4, who_is.size() - 4);
    Npdu n;
    ASSERT_TRUE(decode_npdu(r, n));
    EXPECT_FALSE(n.has_dest);
    Apdu a;
    ASSERT_TRUE(decode_apdu(r, a));
    EXPECT_EQ(a.type, PDU_UNCONFIRMED_REQUEST);
    EXPECT_EQ(a.service, 8);

    // Forwarded-NPDU carries the originator.
    const std::vector<uint8_t> fwd = {0x81, 0x04, 0x00, 0x0E, 192, 0, 2, 7, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08};
    ASSERT_TRUE(decode_bvll(fwd.data(), fwd.size(), b));
    EXPECT_TRUE(b.has_origin);
    // The four header bytes are followed by six of origin, an IPv4 address and a port with the
    // high byte first: 0xBAC0 is 47808.
    EXPECT_EQ(b.npdu_offset, 10u);
    EXPECT_EQ(b.origin[3], 7);
    EXPECT_EQ(b.origin[4], 0xBA);

    // Confirmed ReadProperty to a routed device: DNET 1, DADR 00 00 02, hop count, SNET 5 SADR 0A.
    const std::vector<uint8_t> npdu = {0x01, 0x2C, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02, 0x00, 0x05, 0x01, 0x0A, 0xFF,
                                       0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x4C};
    Reader rn(npdu.data(), npdu.size());
    ASSERT_TRUE(decode_npdu(rn, n));
    // Control octet 0x2C is 0x20 for the destination, 0x08 for the source and 0x04 for a reply
    // expected.
    EXPECT_TRUE(n.has_dest && n.has_src && n.expecting_reply);
    EXPECT_EQ(n.dest.net, 1);
    EXPECT_EQ(n.dest.len, 3);
    EXPECT_EQ(n.dest.mac[2], 2);
    EXPECT_EQ(n.src.net, 5);
    // The hop count belongs to the destination but stands after the source address, so a decoder
    // that read it directly after DADR would take the first octet of SNET.
    EXPECT_EQ(n.hop_count, 255);
    ASSERT_TRUE(decode_apdu(rn, a));
    EXPECT_EQ(a.type, PDU_CONFIRMED_REQUEST);
    EXPECT_EQ(max_apdu_for_code(a.max_apdu_code), 1476u);
    EXPECT_EQ(a.invoke_id, 7);
    EXPECT_EQ(a.service, 12);

    // Encoders.
    Address dest{1, 3, {0, 0, 2}};
    Address src{1, 3, {0, 0, 2}};
    Writer w;
    // A null address leaves its fields out. The destination adds 0x20 and the expected reply 0x04,
    // giving 0x24; the hop count 0xFF is written at the end.
    encode_npdu(w, &dest, nullptr, true);
    EXPECT_EQ(w.out, (std::vector<uint8_t>{0x01, 0x24, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02, 0xFF}));
    Writer w2;
    // With a source alone there is no hop count, so the message ends with the MAC.
    encode_npdu(w2, nullptr, &src, false);
    EXPECT_EQ(w2.out, (std::vector<uint8_t>{0x01, 0x08, 0x00, 0x01, 0x03, 0x00, 0x00, 0x02}));
    Writer w3;
    // The message type sets control bit 0x80 and follows the control octet as 0x00.
    encode_npdu(w3, nullptr, nullptr, false, NL_WHO_IS_ROUTER_TO_NETWORK);
    EXPECT_EQ(w3.out, (std::vector<uint8_t>{0x01, 0x80, 0x00}));
    Writer w4;
    // Four replies go into one Writer, which shows that the encoders append. The error reads 0x50,
    // invoke id 1, service 12, then class 2 and code 32 as enumerated values; the abort starts
    // with 0x71 because its server bit is set.
    encode_error(w4, 1, 12, 2, 32);
    encode_abort(w4, 5, 4, true);
    encode_reject(w4, 6, 9);
    encode_simple_ack(w4, 8, 15);
    EXPECT_EQ(w4.out, (std::vector<uint8_t>{0x50, 0x01, 0x0C, 0x91, 0x02, 0x91, 0x20, 0x71, 0x05, 0x04, 0x60, 0x06,
                                            0x09, 0x20, 0x08, 0x0F}));
    EXPECT_EQ(bvlc_result(0x0030), (std::vector<uint8_t>{0x81, 0x00, 0x00, 0x06, 0x00, 0x30}));
    EXPECT_EQ(register_foreign_device(3600), (std::vector<uint8_t>{0x81, 0x05, 0x00, 0x06, 0x0E, 0x10}));
}

TEST(BacnetCodec, BadHeadersAreRefused) {
    const std::vector<std::vector<uint8_t>> bad_bvll = {
        {0x81, 0x0A, 0x00},                           // cut
        {0x82, 0x0A, 0x00, 0x06, 0x01, 0x00},         // not BACnet/IP
        {0x81, 0x0A, 0x00, 0x09, 0x01, 0x00},         // length above the datagram
        {0x81, 0x0A, 0x00, 0x03, 0x01, 0x00},         // length below the header
        {0x81, 0x04, 0x00, 0x08, 1, 2, 3, 4},         // Forwarded-NPDU without its origin
        {0x81, 0x00, 0x00, 0x05, 0x00},               // result without its code
    };
    for (const auto& d : bad_bvll) {
        Bvll b;
        EXPECT_FALSE(decode_bvll(d.data(), d.size(), b)) << d.size();
    }
    // A destination must bring DNET, DLEN, DADR and a hop count. DLEN 0 is allowed as a broadcast
    // on that network but still needs the hop count, while a source of length 0 is refused because
    // a sender must have an address. 0xFFFF is the global broadcast network and so cannot be a
    // source.
    const std::vector<std::vector<uint8_t>> bad_npdu = {
        {0x02, 0x00},                                 // version 2
        {0x01, 0x20, 0x00, 0x01, 0x09},               // DLEN 9
        {0x01, 0x20, 0x00, 0x01, 0x03, 0x00},         // DADR cut
        {0x01, 0x20, 0x00, 0x01, 0x00},               // hop count missing
        {0x01, 0x08, 0x00, 0x05, 0x00},               // SLEN 0
        {0x01, 0x08, 0xFF, 0xFF, 0x01, 0x01},         // SNET 0xFFFF
        {0x01, 0x80},                                 // network message without its type
        {0x01, 0x80, 0x80, 0x00},                     // vendor message without its vendor
    };
    for (const auto& d : bad_npdu) {
        Reader r(d.data(), d.size());
        Npdu n;
        EXPECT_FALSE(decode_npdu(r, n)) << d.size();
    }
    // In order: empty; a confirmed request without its service; a segmented one (0x08) without
    // sequence number and window; an unconfirmed request and a complex acknowledgement without a
    // service; and the PDU types 8 and 15, which are not defined.
    const std::vector<std::vector<uint8_t>> bad_apdu = {
        {}, {0x00, 0x05, 0x01}, {0x08, 0x05, 0x01, 0x00}, {0x10}, {0x30, 0x01}, {0x80, 0x00}, {0xF0}};
    for (const auto& d : bad_apdu) {
        Reader r(d.data(), d.size());
        Apdu a;
        EXPECT_FALSE(decode_apdu(r, a)) << d.size();
    }
}

// The datagram as the stack reads it: the NPDU of a Forwarded-NPDU after the origin, and nothing
// past the BVLC length.
TEST(BacnetCodec, DatagramsAreReadToTheirBvlcLength) {
    const std::vector<uint8_t> forwarded = {0x81, 0x04, 0x00, 0x0E, 192, 0, 2, 99, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08};
    Datagram d;
    ASSERT_TRUE(decode_datagram(forwarded.data(), forwarded.size(), d));
    ASSERT_TRUE(d.has_npdu && d.has_apdu);
    // Offsets count from the start of the datagram: 4 of header plus 6 of origin is 10, and the
    // two-byte NPDU puts the APDU at 12.
    EXPECT_EQ(d.npdu_offset, 10u);
    EXPECT_EQ(d.apdu_offset, 12u);
    EXPECT_EQ(d.apdu.type, PDU_UNCONFIRMED_REQUEST);
    EXPECT_EQ(d.apdu.service, 8);
    EXPECT_EQ(who_is_kind(forwarded.data(), forwarded.size()), 1);
    // Four bytes past the end are not part of it.
    const std::vector<uint8_t> padded = {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01, 0x19, 0x05};
    ASSERT_TRUE(decode_datagram(padded.data(), padded.size(), d));
    EXPECT_EQ(d.end, 8u);
    // The extra bytes would read as a device range from 1 to 5. Getting the same kind as for the
    // unranged request above shows that they were not looked at.
    EXPECT_EQ(who_is_kind(padded.data(), padded.size()), 1);
    // A network-layer message has no APDU; a cut APDU header is not decoded.
    const std::vector<uint8_t> network = {0x81, 0x0B, 0x00, 0x07, 0x01, 0x80, 0x00};
    ASSERT_TRUE(decode_datagram(network.data(), network.size(), d));
    // d still holds has_apdu from the previous datagram, so this also needs the decoder to clear
    // it.
    EXPECT_TRUE(d.has_npdu && d.npdu.network_message && !d.has_apdu);
    const std::vector<uint8_t> cut = {0x81, 0x0A, 0x00, 0x08, 0x01, 0x04, 0x00, 0x05};
    // The NPDU is complete but the APDU stops after two of its four header bytes. The call still
    // succeeds; callers must test has_apdu before using the APDU.
    ASSERT_TRUE(decode_datagram(cut.data(), cut.size(), d));
    EXPECT_TRUE(d.has_npdu && !d.has_apdu);
}

TEST(BacnetCodec, HostAndPortBothWays) {
    HostNPort ip;
    ip.host = HostNPort::IP_ADDRESS;
    // The length is given because the address contains a zero byte; without it the string would
    // end after the first octet.
    ip.address = std::string("\xC0\x00\x02\x1E", 4);
    ip.port = 47808;
    HostNPort name;
    name.host = HostNPort::NAME;
    name.address = "bbmd";
    name.port = 1;
    // Left at its defaults, this gives the third row: a null host (0x08) and port 0.
    HostNPort none;
    struct Case {
        HostNPort h;
        // The host stands between opening and closing tag 0, and its inner tag says which kind it
        // is: 0 none, 1 address, 2 name. The name's length 5 is one charset byte plus four
        // letters. The port takes as few bytes as it can, two for 47808 and one for 1.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ip, {0x0E, 0x1C, 0xC0, 0x00, 0x02, 0x1E, 0x0F, 0x1A, 0xBA, 0xC0}},
        {name, {0x0E, 0x2D, 0x05, 0x00, 'b', 'b', 'm', 'd', 0x0F, 0x19, 0x01}},
        {none, {0x0E, 0x08, 0x0F, 0x19, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_host_n_port(c.h), c.bytes);
        Reader r(c.bytes.data(), c.bytes.size());
        HostNPort back;
        ASSERT_TRUE(decode_host_n_port(r, back));
        EXPECT_EQ(back.host, c.h.host);
        EXPECT_EQ(back.address, c.h.address);
        EXPECT_EQ(back.port, c.h.port);
    }
    // 0x010000 is 65536, the first value too large for a port. The other inputs break the host
    // choice, the charset or the length.
    for (const std::vector<uint8_t>& bad : {
             std::vector<uint8_t>{0x0E, 0x1C, 1, 2, 3, 4, 0x0F},                    // no port
             std::vector<uint8_t>{0x0E, 0x3C, 1, 2, 3, 4, 0x0F, 0x19, 0x01},        // host choice 3
             std::vector<uint8_t>{0x0E, 0x2D, 0x05, 0x04, 'b', 'b', 'm', 'd', 0x0F, 0x19, 0x01},  // UCS-2 name
             std::vector<uint8_t>{0x0E, 0x1C, 1, 2, 3, 4, 0x0F, 0x1B, 0x01, 0x00, 0x00},  // port above 65535
             std::vector<uint8_t>{0x0E, 0x1C, 1, 2, 3}}) {                          // cut
        Reader r(bad.data(), bad.size());
        HostNPort h;
        EXPECT_FALSE(decode_host_n_port(r, h)) << bad.size();
    }
}
