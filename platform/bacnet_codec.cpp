/*
 * Encodes and decodes BACnet/IP messages, from the link header (BVLL) through the network and
 * application headers (NPDU, APDU) down to tagged values. Decoding moves a bounds-checked Reader:
 * decode_datagram walks the headers and records offsets, and the caller opens a new Reader at the
 * body to take its elements with the tag and value decoders. Encoding appends to a Writer in wire
 * order, each tag header before its content and numbers high byte first. Malformed input gives
 * false. Single-element decoders such as decode_tag then put the cursor back, while header
 * decoders leave it where they stopped.
 */
#include "platform/bacnet_codec.h"

#include <cstring>

namespace bacnet {

// Takes the four-bit code that decode_apdu keeps from a confirmed request. Code 5 gives 1476
// bytes; codes 6 to 15 have no size here and give 0, which a caller must not use as a limit.
size_t max_apdu_for_code(uint8_t code) {
    static const size_t sizes[] = {50, 128, 206, 480, 1024, 1476};
    return code < 6 ? sizes[code] : 0;
}

bool Reader::get(uint8_t& b) {
    if (pos >= size) return false;
    b = data[pos++];
    return true;
}

bool Reader::get16(uint16_t& v) {
    // Both bytes are checked for before either is read, so a failed read moves nothing. 01 2C
    // gives 300.
    if (left() < 2) return false;
    v = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return true;
}

// Hands out a pointer into the caller's buffer without copying, so it is valid only while that
// buffer lives. Comparing n with what is left, instead of adding it to pos, cannot overflow on a
// huge length from the wire.
bool Reader::get_n(size_t n, const uint8_t** out) {
    if (left() < n) return false;
    *out = data + pos;
    pos += n;
    return true;
}

namespace {

// Reads the tag header alone and leaves the cursor at the content; putting it back on failure is
// left to decode_tag. The first byte holds the number in its high four bits, the class in bit 3
// and a length code in the low three: 21 is application tag 2 with one content byte, 0C is context
// tag 0 with four.
bool read_header(Reader& r, Tag& t) {
    uint8_t b;
    if (!r.get(b)) return false;
    t = Tag{};
    t.number = b >> 4;
    t.context = (b & 0x08) != 0;
    // Number 15 is an escape: the real number is in the next byte, where 255 is reserved.
    if (t.number == 15) {
        if (!r.get(t.number) || t.number == 255) return false;
    }
    const uint8_t lvt = b & 0x07;
    // Codes 6 and 7 mark the start and end of a group in the context class only. An application
    // tag carrying them fails at the test for 5 below.
    if (t.context && lvt == 6) {
        t.opening = true;
        return true;
    }
    if (t.context && lvt == 7) {
        t.closing = true;
        return true;
    }
    // An application boolean has no content; its value sits in the length code and is kept in
    // t.length. A context-tagged boolean does have a content byte and takes the ordinary path.
    if (!t.context && t.number == TAG_BOOLEAN) {
        if (lvt > 1) return false;
        t.length = lvt;
        return true;
    }
    if (lvt < 5) {
        t.length = lvt;
        return true;
    }
    if (lvt != 5) return false;
    uint8_t ext;
    if (!r.get(ext)) return false;
    // A length up to 253 fits this byte, 254 announces two more bytes and 255 four. So 65 FE 01 2C
    // heads an octet string of 300 bytes.
    if (ext < 254) {
        t.length = ext;
    } else if (ext == 254) {
        uint16_t v;
        if (!r.get16(v)) return false;
        t.length = v;
    } else {
        if (r.left() < 4) return false;
        const uint8_t* p = r.data + r.pos;
        t.length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        r.pos += 4;
    }
    return true;
}

// Tells whether t.length counts bytes that follow. For an application boolean it is the value, and
// treating it as a size would swallow a byte of the next element.
bool content_length(const Tag& t) { return !(t.opening || t.closing || (!t.context && t.number == TAG_BOOLEAN)); }

// n must be at most 4, or the high bytes are shifted out; n of 0 gives 0.
uint32_t be_unsigned(const uint8_t* p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

// Shortest length that holds v; zero still takes one byte.
unsigned unsigned_bytes(uint32_t v) {
    if (v < 0x100) return 1;
    if (v < 0x10000) return 2;
    if (v < 0x1000000) return 3;
    return 4;
}

void put_be(Writer& w, uint32_t v, unsigned n) {
    // The test comes before the decrement, so the unsigned counter stops cleanly at 0. With n
    // smaller than the value needs, the high bytes are dropped, which the signed encoder relies
    // on.
    for (unsigned k = n; k-- > 0;) w.put(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

// Success also promises that the whole content is in the buffer, with the cursor on its first
// byte. On failure the cursor is back at the start, though t may have changed.
bool decode_tag(Reader& r, Tag& t) {
    const size_t start = r.pos;
    if (!read_header(r, t)) {
        r.pos = start;
        return false;
    }
    if (content_length(t) && t.length > r.left()) {
        r.pos = start;
        return false;
    }
    return true;
}

bool peek_tag(const Reader& r, Tag& t) {
    // Works on a copy of the cursor, so the caller's position stays put whatever the outcome.
    Reader copy = r;
    return decode_tag(copy, t);
}

// A default Value stands for null. The other make_ functions start from it and set the tag and the
// fields that go with that tag, leaving the rest at their defaults.
Value make_null() { return Value{}; }
Value make_bool(bool v) {
    Value x;
    x.tag = TAG_BOOLEAN;
    x.boolean = v;
    return x;
}
Value make_unsigned(uint32_t v) {
    Value x;
    x.tag = TAG_UNSIGNED;
    x.u = v;
    return x;
}
Value make_signed(int32_t v) {
    Value x;
    x.tag = TAG_SIGNED;
    x.i = v;
    return x;
}
Value make_real(float v) {
    Value x;
    x.tag = TAG_REAL;
    x.real = v;
    return x;
}
Value make_double(double v) {
    Value x;
    x.tag = TAG_DOUBLE;
    x.dbl = v;
    return x;
}
// Shares the field u with unsigned values; the tag is what tells them apart.
Value make_enum(uint32_t v) {
    Value x;
    x.tag = TAG_ENUMERATED;
    x.u = v;
    return x;
}
Value make_octets(const uint8_t* p, size_t n) {
    Value x;
    x.tag = TAG_OCTET_STRING;
    x.bytes.assign(reinterpret_cast<const char*>(p), n);
    return x;
}
Value make_char_string(const std::string& s) {
    Value x;
    x.tag = TAG_CHARACTER_STRING;
    x.bytes = s;
    return x;
}
Value make_bit_string(const std::vector<bool>& bits) {
    Value x;
    x.tag = TAG_BIT_STRING;
    x.bit_count = static_cast<uint32_t>(bits.size());
    // Bits are packed from the high end of each byte. Ten bits take two bytes, bit 9 is 0x40 of
    // the second, and the six spare bits stay zero.
    x.bytes.assign((bits.size() + 7) / 8, '\0');
    for (size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) x.bytes[k / 8] = static_cast<char>(x.bytes[k / 8] | (0x80 >> (k % 8)));
    return x;
}
Value make_object_id(uint16_t type, uint32_t instance) {
    Value x;
    x.tag = TAG_OBJECT_ID;
    x.u = object_id(type, instance);
    return x;
}

// Expects a tag from decode_tag and the cursor on its content. On failure the cursor may already
// be past the content and v partly filled; decode_app_value is the form that restores the cursor.
bool decode_app_content(Reader& r, const Tag& t, Value& v) {
    if (t.context || t.opening || t.closing) return false;
    v = Value{};
    v.tag = t.number;
    // Handled before get_n because a boolean's length is its value, not a byte count.
    if (t.number == TAG_BOOLEAN) {
        v.boolean = t.length != 0;
        return true;
    }
    const uint8_t* p = nullptr;
    if (!r.get_n(t.length, &p)) return false;
    const uint32_t n = t.length;
    switch (t.number) {
        case TAG_NULL:
            return n == 0;
        case TAG_UNSIGNED:
        case TAG_ENUMERATED:
            // The value must fit 32 bits, so more than four bytes are refused even when the
            // leading ones are zero.
            if (n < 1 || n > 4) return false;
            v.u = be_unsigned(p, n);
            return true;
        case TAG_SIGNED: {
            if (n < 1 || n > 4) return false;
            uint32_t u = be_unsigned(p, n);
            // Extends the sign of a short value: the single byte FE becomes FFFFFFFE, which is -2.
            // Four bytes need no extension, and shifting by 32 would be undefined.
            if (n < 4 && (p[0] & 0x80)) u |= ~((1u << (8 * n)) - 1);
            v.i = static_cast<int32_t>(u);
            return true;
        }
        case TAG_REAL: {
            if (n != 4) return false;
            const uint32_t u = be_unsigned(p, 4);
            // Copies the bit pattern, which be_unsigned has already put in host order; a cast
            // through pointers would break the aliasing rules.
            memcpy(&v.real, &u, 4);
            return true;
        }
        case TAG_DOUBLE: {
            if (n != 8) return false;
            const uint64_t u = (uint64_t(be_unsigned(p, 4)) << 32) | be_unsigned(p + 4, 4);
            memcpy(&v.dbl, &u, 8);
            return true;
        }
        case TAG_OCTET_STRING:
            v.bytes.assign(reinterpret_cast<const char*>(p), n);
            return true;
        case TAG_CHARACTER_STRING:
            // The first byte names the character set, so an empty string still has length 1. The
            // text is stored as received, without conversion.
            if (n < 1) return false;
            v.charset = p[0];
            v.bytes.assign(reinterpret_cast<const char*>(p + 1), n - 1);
            return true;
        case TAG_BIT_STRING:
            // The first byte counts the unused bits at the end, 0 to 7. With no data bytes it must
            // be 0, or the subtraction below would wrap. Three content bytes starting with 06 give
            // 2 * 8 - 6 = 10 bits.
            if (n < 1 || p[0] > 7 || (n == 1 && p[0] != 0)) return false;
            v.bit_count = (n - 1) * 8 - p[0];
            v.bytes.assign(reinterpret_cast<const char*>(p + 1), n - 1);
            return true;
        case TAG_DATE:
        case TAG_TIME:
            if (n != 4) return false;
            // The four bytes are kept raw; their ranges are not checked here.
            memcpy(v.date_time, p, 4);
            return true;
        case TAG_OBJECT_ID:
            if (n != 4) return false;
            v.u = be_unsigned(p, 4);
            return true;
        default:
            return false;  // reserved application tags
    }
}

// Reads header and content as one step: either both are consumed or the cursor stays at the
// header.
bool decode_app_value(Reader& r, Value& v) {
    const size_t start = r.pos;
    Tag t;
    if (!decode_tag(r, t) || !decode_app_content(r, t, v)) {
        r.pos = start;
        return false;
    }
    return true;
}

// Writes the header alone; the caller must follow it with exactly length bytes, except for an
// application boolean, whose value is passed as the length. Context tag 2 with 300 bytes gives 2D
// FE 01 2C.
void encode_tag(Writer& w, uint8_t number, bool context, uint32_t length) {
    uint8_t b = context ? 0x08 : 0x00;
    const bool ext_number = number >= 15;
    b |= static_cast<uint8_t>((ext_number ? 15 : number) << 4);
    b |= static_cast<uint8_t>(length < 5 ? length : 5);
    w.put(b);
    // An extended number goes directly after the first byte, ahead of any length bytes, matching
    // the order in read_header.
    if (ext_number) w.put(number);
    if (length < 5) return;
    if (length < 254) {
        w.put(static_cast<uint8_t>(length));
    } else if (length < 65536) {
        w.put(254);
        w.put16(static_cast<uint16_t>(length));
    } else {
        w.put(255);
        put_be(w, length, 4);
    }
}

// The tag decides which fields are read. An unknown tag is written as null, so the output still
// holds one complete element in that place.
void encode_app_value(Writer& w, const Value& v) {
    switch (v.tag) {
        case TAG_NULL:
            encode_tag(w, TAG_NULL, false, 0);
            break;
        case TAG_BOOLEAN:
            encode_tag(w, TAG_BOOLEAN, false, v.boolean ? 1 : 0);
            break;
        case TAG_UNSIGNED:
        case TAG_ENUMERATED: {
            const unsigned n = unsigned_bytes(v.u);
            encode_tag(w, v.tag, false, n);
            put_be(w, v.u, n);
            break;
        }
        case TAG_SIGNED: {
            // Picks the shortest two's complement form whose top bit still shows the sign: -128
            // fits one byte, -129 needs two (FF 7F).
            unsigned n = 4;
            if (v.i >= -128 && v.i < 128) n = 1;
            else if (v.i >= -32768 && v.i < 32768) n = 2;
            else if (v.i >= -8388608 && v.i < 8388608) n = 3;
            encode_tag(w, TAG_SIGNED, false, n);
            put_be(w, static_cast<uint32_t>(v.i), n);
            break;
        }
        case TAG_REAL: {
            uint32_t u;
            memcpy(&u, &v.real, 4);
            encode_tag(w, TAG_REAL, false, 4);
            put_be(w, u, 4);
            break;
        }
        case TAG_DOUBLE: {
            uint64_t u;
            memcpy(&u, &v.dbl, 8);
            encode_tag(w, TAG_DOUBLE, false, 8);
            put_be(w, static_cast<uint32_t>(u >> 32), 4);
            put_be(w, static_cast<uint32_t>(u), 4);
            break;
        }
        case TAG_OCTET_STRING:
            encode_tag(w, TAG_OCTET_STRING, false, static_cast<uint32_t>(v.bytes.size()));
            w.put_n(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
            break;
        case TAG_CHARACTER_STRING:
            // One more than the text, for the character set byte.
            encode_tag(w, TAG_CHARACTER_STRING, false, static_cast<uint32_t>(v.bytes.size() + 1));
            w.put(v.charset);
            w.put_n(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
            break;
        case TAG_BIT_STRING: {
            const size_t n = (v.bit_count + 7) / 8;
            encode_tag(w, TAG_BIT_STRING, false, static_cast<uint32_t>(n + 1));
            // Number of unused bits in the last byte: ten bits take two bytes and give 6. Should
            // bytes be shorter than bit_count asks for, zeros fill the gap, so the announced
            // length holds.
            w.put(static_cast<uint8_t>(n * 8 - v.bit_count));
            for (size_t k = 0; k < n; ++k) w.put(k < v.bytes.size() ? static_cast<uint8_t>(v.bytes[k]) : 0);
            break;
        }
        case TAG_DATE:
        case TAG_TIME:
            encode_tag(w, v.tag, false, 4);
            w.put_n(v.date_time, 4);
            break;
        case TAG_OBJECT_ID:
            encode_tag(w, TAG_OBJECT_ID, false, 4);
            put_be(w, v.u, 4);
            break;
        case TAG_ENCODED:
            // Goes out as it is, without a header, because the bytes already contain their own
            // tags.
            w.put_n(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
            break;
        default:
            encode_tag(w, TAG_NULL, false, 0);
            break;
    }
}

// Lets a constructed encoding, such as the result of encode_host_n_port, travel as a Value and
// pass through encode_app_value.
Value make_encoded(const std::vector<uint8_t>& encoding) {
    Value v;
    v.tag = TAG_ENCODED;
    v.bytes.assign(encoding.begin(), encoding.end());
    return v;
}

// The host choice is wrapped in context tag 0 and the port follows as context tag 1. Four address
// bytes with port 47808 give 0E 1C, the address, then 0F 1A BA C0.
std::vector<uint8_t> encode_host_n_port(const HostNPort& h) {
    Writer w;
    encode_opening(w, 0);
    if (h.host == HostNPort::IP_ADDRESS) {
        encode_tag(w, 1, true, static_cast<uint32_t>(h.address.size()));
        w.put_n(reinterpret_cast<const uint8_t*>(h.address.data()), h.address.size());
    } else if (h.host == HostNPort::NAME) {
        encode_tag(w, 2, true, static_cast<uint32_t>(h.address.size() + 1));
        w.put(0);  // UTF-8
        w.put_n(reinterpret_cast<const uint8_t*>(h.address.data()), h.address.size());
    } else {
        encode_tag(w, 0, true, 0);
    }
    encode_closing(w, 0);
    encode_context_unsigned(w, 1, h.port);
    return w.out;
}

// On failure h may be partly filled and the cursor part way in, so neither should be used further.
bool decode_host_n_port(Reader& r, HostNPort& h) {
    h = HostNPort{};
    Tag t;
    if (!decode_opening(r, 0) || !decode_tag(r, t) || !t.context || t.opening || t.closing || t.number > 2) return false;
    const uint8_t* p = nullptr;
    if (!r.get_n(t.length, &p)) return false;
    // The tag number is stored directly as the kind of host, so the HostNPort constants must keep
    // the wire numbers 0 to 2.
    h.host = t.number;
    if (h.host == HostNPort::NONE && t.length != 0) return false;
    if (h.host == HostNPort::IP_ADDRESS) h.address.assign(reinterpret_cast<const char*>(p), t.length);
    if (h.host == HostNPort::NAME) {
        // Names are accepted in character set 0 only, the one the encoder writes.
        if (t.length < 1 || p[0] != 0) return false;
        h.address.assign(reinterpret_cast<const char*>(p + 1), t.length - 1);
    }
    // The port arrives as an unsigned of up to four bytes, hence the limit to 16 bits.
    return decode_closing(r, 0) && decode_context_unsigned(r, 1, h.port) && h.port <= 0xFFFF;
}

// Tag 1 with value 300 gives 1A 01 2C.
void encode_context_unsigned(Writer& w, uint8_t tag, uint32_t v) {
    const unsigned n = unsigned_bytes(v);
    encode_tag(w, tag, true, n);
    put_be(w, v, n);
}

// A context tag carries no data type, so an enumerated value has the same bytes as an unsigned
// one.
void encode_context_enum(Writer& w, uint8_t tag, uint32_t v) { encode_context_unsigned(w, tag, v); }

void encode_context_object_id(Writer& w, uint8_t tag, uint16_t type, uint32_t instance) {
    encode_tag(w, tag, true, 4);
    put_be(w, object_id(type, instance), 4);
}

void encode_opening(Writer& w, uint8_t tag) {
    if (tag < 15) {
        // The low half E is the context bit plus code 6; the closing tag uses code 7, giving F.
        // From number 15 on, the number moves to a second byte.
        w.put(static_cast<uint8_t>((tag << 4) | 0x0E));
    } else {
        w.put(0xFE);
        w.put(tag);
    }
}

void encode_closing(Writer& w, uint8_t tag) {
    if (tag < 15) {
        w.put(static_cast<uint8_t>((tag << 4) | 0x0F));
    } else {
        w.put(0xFF);
        w.put(tag);
    }
}

bool decode_context_unsigned(Reader& r, uint8_t tag, uint32_t& v) {
    Tag t;
    // Peeking first means that another tag is not consumed, so a caller can probe for an optional
    // element and carry on. v is written only on success.
    if (!peek_tag(r, t) || !t.context || t.opening || t.closing || t.number != tag) return false;
    if (t.length < 1 || t.length > 4) return false;
    decode_tag(r, t);
    const uint8_t* p = nullptr;
    if (!r.get_n(t.length, &p)) return false;
    v = be_unsigned(p, t.length);
    return true;
}

bool decode_context_object_id(Reader& r, uint8_t tag, uint32_t& id) {
    Tag t;
    // An object identifier has exactly four bytes. Once that is settled it reads like an unsigned,
    // and id receives type and instance still packed in one word.
    if (!peek_tag(r, t) || !t.context || t.opening || t.closing || t.number != tag || t.length != 4) return false;
    return decode_context_unsigned(r, tag, id);
}

bool decode_opening(Reader& r, uint8_t tag) {
    Tag t;
    if (!peek_tag(r, t) || !t.opening || t.number != tag) return false;
    return decode_tag(r, t);
}

bool decode_closing(Reader& r, uint8_t tag) {
    Tag t;
    if (!peek_tag(r, t) || !t.closing || t.number != tag) return false;
    return decode_tag(r, t);
}

// Passes over one element, either a single value or a group with everything inside it. In 0E 21 05
// 0F the depth goes to 1, the value is skipped, and the closing tag brings it back to 0.
bool skip_element(Reader& r) {
    const size_t start = r.pos;
    int depth = 0;
    do {
        Tag t;
        if (!decode_tag(r, t)) {
            r.pos = start;
            return false;
        }
        if (t.opening) {
            // Sixteen nested groups are accepted and a seventeenth is refused, which bounds the
            // nesting taken from the wire.
            if (++depth > 16) {
                r.pos = start;
                return false;
            }
        } else if (t.closing) {
            // A closing tag met first belongs to an enclosing group, so it is refused and left for
            // the caller to read.
            if (--depth < 0) {
                r.pos = start;
                return false;
            }
        } else if (content_length(t)) {
            r.pos += t.length;  // decode_tag checked the content is present
        }
    } while (depth > 0);
    return true;
}

// npdu_offset stays 0 for a function that carries no NPDU, which is how decode_datagram knows to
// stop.
bool decode_bvll(const uint8_t* data, size_t size, Bvll& b) {
    b = Bvll{};
    if (!data || size < 4 || data[0] != 0x81) return false;
    b.function = data[1];
    b.length = static_cast<uint16_t>((data[2] << 8) | data[3]);
    // The length field counts the four header bytes too. A datagram may be longer than it says,
    // but not shorter.
    if (b.length < 4 || b.length > size) return false;
    switch (b.function) {
        case BVLC_RESULT:
        case BVLC_REGISTER_FOREIGN_DEVICE:
            if (b.length < 6) return false;
            b.value = static_cast<uint16_t>((data[4] << 8) | data[5]);
            return true;
        case BVLC_FORWARDED_NPDU:
            // The original sender's address, four bytes of IP and two of port, stands between
            // header and NPDU, which therefore starts at 10.
            if (b.length < 10) return false;
            b.has_origin = true;
            memcpy(b.origin, data + 4, 6);
            b.npdu_offset = 10;
            return true;
        case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK:
        case BVLC_ORIGINAL_UNICAST_NPDU:
        case BVLC_ORIGINAL_BROADCAST_NPDU:
            b.npdu_offset = 4;
            return true;
        default:
            return true;  // no NPDU: the caller answers or drops by function
    }
}

// The length field has 16 bits, so body must not exceed 65531 bytes.
void encode_bvll(Writer& w, uint8_t function, const std::vector<uint8_t>& body) {
    w.put(0x81);
    w.put(function);
    w.put16(static_cast<uint16_t>(body.size() + 4));
    w.put_n(body.data(), body.size());
}

std::vector<uint8_t> bvlc_result(uint16_t code) {
    return {0x81, BVLC_RESULT, 0x00, 0x06, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

std::vector<uint8_t> register_foreign_device(uint16_t ttl) {
    return {0x81, BVLC_REGISTER_FOREIGN_DEVICE, 0x00, 0x06, static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)};
}

namespace {

bool read_address(Reader& r, Address& a, bool source) {
    uint8_t len;
    // The length is limited before the copy into mac. A destination of length 0 is valid and means
    // a broadcast on that network.
    if (!r.get16(a.net) || !r.get(len) || len > 8) return false;
    // A source must be one station on a real network, so the broadcast number, network 0 and an
    // empty address are refused.
    if (source && (a.net == 0 || a.net == 0xFFFF || len == 0)) return false;
    a.len = len;
    const uint8_t* p;
    if (!r.get_n(len, &p)) return false;
    memcpy(a.mac, p, len);
    return true;
}

}  // namespace

bool decode_npdu(Reader& r, Npdu& n) {
    n = Npdu{};
    const size_t start = r.pos;
    uint8_t version;
    if (!r.get(version) || version != 1 || !r.get(n.control)) return false;
    n.network_message = (n.control & 0x80) != 0;
    n.expecting_reply = (n.control & 0x04) != 0;
    n.priority = n.control & 0x03;
    if (n.control & 0x20) {
        n.has_dest = true;
        // Network 0xFFFF, the global broadcast, passes here; network 0 does not.
        if (!read_address(r, n.dest, false) || n.dest.net == 0) return false;
    }
    if (n.control & 0x08) {
        n.has_src = true;
        if (!read_address(r, n.src, true)) return false;
    }
    // The hop count belongs to the destination but is sent after the source, so this read cannot
    // move up into the destination block.
    if (n.has_dest && !r.get(n.hop_count)) return false;
    if (n.network_message) {
        if (!r.get(n.message_type)) return false;
        // Message types from 0x80 are proprietary and carry a vendor number.
        if (n.message_type >= 0x80 && !r.get16(n.vendor)) return false;
    }
    // Relative to where the reader stood on entry, not to the start of the datagram.
    n.body_offset = r.pos - start;
    return true;
}

// A negative network_message means that an APDU follows. Priority bits stay 0, and for a type from
// 0x80 the caller has to append the vendor number.
void encode_npdu(Writer& w, const Address* dest, const Address* src, bool expecting_reply, int network_message) {
    uint8_t control = 0;
    if (network_message >= 0) control |= 0x80;
    if (dest) control |= 0x20;
    if (src) control |= 0x08;
    if (expecting_reply) control |= 0x04;
    w.put(0x01);
    w.put(control);
    if (dest) {
        w.put16(dest->net);
        w.put(dest->len);
        w.put_n(dest->mac, dest->len);
    }
    if (src) {
        w.put16(src->net);
        w.put(src->len);
        w.put_n(src->mac, src->len);
    }
    // Starts at the highest count; routers lower it on the way.
    if (dest) w.put(255);
    if (network_message >= 0) w.put(static_cast<uint8_t>(network_message));
}

bool decode_apdu(Reader& r, Apdu& a) {
    a = Apdu{};
    const size_t start = r.pos;
    uint8_t b0;
    if (!r.get(b0)) return false;
    a.type = b0 >> 4;
    a.flags = b0 & 0x0F;
    // Taken from bit 3 for each type, but it has this meaning only in a confirmed request or a
    // complex acknowledgement.
    a.segmented = (b0 & 0x08) != 0;
    uint8_t skip;
    switch (a.type) {
        case PDU_CONFIRMED_REQUEST: {
            uint8_t b1;
            if (!r.get(b1) || !r.get(a.invoke_id)) return false;
            a.max_apdu_code = b1 & 0x0F;
            // Sequence number and window size are read just to reach the service byte behind them.
            if (a.segmented && (!r.get(skip) || !r.get(skip))) return false;
            if (!r.get(a.service)) return false;
            break;
        }
        case PDU_UNCONFIRMED_REQUEST:
            if (!r.get(a.service)) return false;
            break;
        case PDU_SIMPLE_ACK:
        // An error's class and code stay in the body, as two values after the service byte.
        case PDU_ERROR:
            if (!r.get(a.invoke_id) || !r.get(a.service)) return false;
            break;
        case PDU_COMPLEX_ACK:
            if (!r.get(a.invoke_id)) return false;
            if (a.segmented && (!r.get(skip) || !r.get(skip))) return false;
            if (!r.get(a.service)) return false;
            break;
        case PDU_SEGMENT_ACK:
            if (!r.get(a.invoke_id) || !r.get(skip) || !r.get(skip)) return false;
            break;
        case PDU_REJECT:
        case PDU_ABORT:
            if (!r.get(a.invoke_id) || !r.get(a.reason)) return false;
            break;
        default:
            return false;
    }
    a.body_offset = r.pos - start;
    return true;
}

// False means a bad link header only. Beyond that the result is true however far decoding got, so
// callers must test has_npdu and has_apdu before using those parts.
bool decode_datagram(const uint8_t* data, size_t size, Datagram& d) {
    d = Datagram{};
    if (!decode_bvll(data, size, d.bvll)) return false;
    // The end comes from the header's length, which keeps trailing bytes of the datagram out of
    // the body.
    d.end = d.bvll.length;
    if (d.bvll.npdu_offset == 0) return true;
    d.npdu_offset = d.bvll.npdu_offset;
    Reader r(data + d.npdu_offset, d.end - d.npdu_offset);
    if (!decode_npdu(r, d.npdu)) return true;
    d.has_npdu = true;
    if (d.npdu.network_message) return true;
    // r starts at the NPDU, so its position is added to that offset. A broadcast header of 4 bytes
    // and the NPDU 01 20 FF FF 00 FF put the APDU at 10.
    d.apdu_offset = d.npdu_offset + r.pos;
    d.has_apdu = decode_apdu(r, d.apdu);
    return true;
}

// An empty body asks every device. Otherwise both limits must be present with nothing behind them;
// 4194303 is the highest 22-bit instance number.
bool decode_who_is(Reader& r, WhoIs& w) {
    w = WhoIs{};
    if (!r.left()) return true;
    if (!decode_context_unsigned(r, 0, w.low) || !decode_context_unsigned(r, 1, w.high) || r.left()) return false;
    w.ranged = true;
    return w.low <= 4194303 && w.high <= 4194303;
}

// Gives 0 for anything but a well-formed Who-Is, 1 for one without limits and 2 for one with a
// range.
int who_is_kind(const uint8_t* data, size_t size) {
    Datagram d;
    if (!decode_datagram(data, size, d) || !d.has_apdu) return 0;
    const uint8_t f = d.bvll.function;
    // decode_datagram also finds an NPDU in a distribute-broadcast request, so that function has
    // to be excluded here.
    if (f != BVLC_FORWARDED_NPDU && f != BVLC_ORIGINAL_UNICAST_NPDU && f != BVLC_ORIGINAL_BROADCAST_NPDU) return 0;
    // Unconfirmed service 8 is Who-Is.
    if (d.apdu.type != PDU_UNCONFIRMED_REQUEST || d.apdu.service != 8) return 0;
    // body_offset counts from the APDU, so the sum is an index into data.
    const size_t body = d.apdu_offset + d.apdu.body_offset;
    Reader r(data + body, d.end - body);
    WhoIs w;
    if (!decode_who_is(r, w)) return 0;
    return w.ranged ? 2 : 1;
}

void encode_simple_ack(Writer& w, uint8_t invoke_id, uint8_t service) {
    w.put(PDU_SIMPLE_ACK << 4);
    w.put(invoke_id);
    w.put(service);
}

// The flag bits are 0, so the answer is marked as unsegmented; the caller appends the service data
// and must keep it within one message.
void encode_complex_ack_header(Writer& w, uint8_t invoke_id, uint8_t service) {
    w.put(PDU_COMPLEX_ACK << 4);
    w.put(invoke_id);
    w.put(service);
}

void encode_error(Writer& w, uint8_t invoke_id, uint8_t service, uint32_t error_class, uint32_t error_code) {
    w.put(PDU_ERROR << 4);
    w.put(invoke_id);
    w.put(service);
    // Class and code go as application-tagged enumerations, in that order: class 2 with code 32
    // gives 91 02 91 20.
    encode_app_value(w, make_enum(error_class));
    encode_app_value(w, make_enum(error_code));
}

// Unlike an error, a reject names no service; the invoke id alone ties it to the request.
void encode_reject(Writer& w, uint8_t invoke_id, uint8_t reason) {
    w.put(PDU_REJECT << 4);
    w.put(invoke_id);
    w.put(reason);
}

void encode_abort(Writer& w, uint8_t invoke_id, uint8_t reason, bool from_server) {
    // The low bit tells the peer which side aborts, 1 for the answering side.
    w.put(static_cast<uint8_t>((PDU_ABORT << 4) | (from_server ? 1 : 0)));
    w.put(invoke_id);
    w.put(reason);
}

}  // namespace bacnet
