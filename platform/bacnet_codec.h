// BACnet/IP wire codec of our BACnet stack layer: BVLL, NPDU, APDU headers and the tagged values
// of the application layer. Every decoder checks each length against the bytes present and fails
// (returns false) rather than read past the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bacnet {

// BVLL functions.
enum BvlcFunction : uint8_t {
    BVLC_RESULT = 0x00,
    BVLC_WRITE_BDT = 0x01,
    BVLC_READ_BDT = 0x02,
    BVLC_READ_BDT_ACK = 0x03,
    BVLC_FORWARDED_NPDU = 0x04,
    BVLC_REGISTER_FOREIGN_DEVICE = 0x05,
    BVLC_READ_FDT = 0x06,
    BVLC_READ_FDT_ACK = 0x07,
    BVLC_DELETE_FDT_ENTRY = 0x08,
    BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK = 0x09,
    BVLC_ORIGINAL_UNICAST_NPDU = 0x0A,
    BVLC_ORIGINAL_BROADCAST_NPDU = 0x0B,
};

// BVLC-Result codes.
enum BvlcResultCode : uint16_t {
    BVLC_RESULT_SUCCESS = 0x0000,
    BVLC_RESULT_WRITE_BDT_NAK = 0x0010,
    BVLC_RESULT_READ_BDT_NAK = 0x0020,
    BVLC_RESULT_REGISTER_FD_NAK = 0x0030,
    BVLC_RESULT_READ_FDT_NAK = 0x0040,
    BVLC_RESULT_DELETE_FDT_NAK = 0x0050,
    BVLC_RESULT_DISTRIBUTE_BROADCAST_NAK = 0x0060,
};

// Reject-Message-To-Network reasons.
enum RejectReason : uint8_t {
    NL_REJECT_UNKNOWN_NETWORK = 1,
    NL_REJECT_UNKNOWN_MESSAGE_TYPE = 3,
};

// Network-layer message types.
enum NetworkMessage : uint8_t {
    NL_WHO_IS_ROUTER_TO_NETWORK = 0x00,
    NL_I_AM_ROUTER_TO_NETWORK = 0x01,
    NL_I_COULD_BE_ROUTER_TO_NETWORK = 0x02,
    NL_REJECT_MESSAGE_TO_NETWORK = 0x03,
    NL_ROUTER_BUSY_TO_NETWORK = 0x04,
    NL_ROUTER_AVAILABLE_TO_NETWORK = 0x05,
    NL_WHAT_IS_NETWORK_NUMBER = 0x12,
    NL_NETWORK_NUMBER_IS = 0x13,
};

// APDU types (upper four bits of the first APDU byte).
enum PduType : uint8_t {
    PDU_CONFIRMED_REQUEST = 0,
    PDU_UNCONFIRMED_REQUEST = 1,
    PDU_SIMPLE_ACK = 2,
    PDU_COMPLEX_ACK = 3,
    PDU_SEGMENT_ACK = 4,
    PDU_ERROR = 5,
    PDU_REJECT = 6,
    PDU_ABORT = 7,
};

// Application tag numbers.
enum AppTag : uint8_t {
    TAG_NULL = 0,
    TAG_BOOLEAN = 1,
    TAG_UNSIGNED = 2,
    TAG_SIGNED = 3,
    TAG_REAL = 4,
    TAG_DOUBLE = 5,
    TAG_OCTET_STRING = 6,
    TAG_CHARACTER_STRING = 7,
    TAG_BIT_STRING = 8,
    TAG_ENUMERATED = 9,
    TAG_DATE = 10,
    TAG_TIME = 11,
    TAG_OBJECT_ID = 12,
    // Not a wire tag: a value whose own complete encoding is in Value::bytes (a constructed one).
    TAG_ENCODED = 0xFF,
};

// Largest APDU a peer accepts for its max-APDU code (0..5), 0 for a reserved code.
size_t max_apdu_for_code(uint8_t code);

// Bounded reader over a byte span.
struct Reader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    size_t left() const { return size - pos; }
    bool get(uint8_t& b);
    bool get16(uint16_t& v);
    bool get_n(size_t n, const uint8_t** out);
};

// One tag header. For an application Boolean the value is in length (0 or 1) and no content
// follows.
struct Tag {
    uint8_t number = 0;
    bool context = false;
    bool opening = false;
    bool closing = false;
    uint32_t length = 0;
};

// Reads a tag header; false when truncated or the content it announces is not all there.
bool decode_tag(Reader& r, Tag& t);
// Looks at the next tag without consuming it.
bool peek_tag(const Reader& r, Tag& t);

// One application-tagged value.
struct Value {
    uint8_t tag = TAG_NULL;
    bool boolean = false;
    uint32_t u = 0;                // unsigned, enumerated, object identifier
    int32_t i = 0;                 // signed
    float real = 0;
    double dbl = 0;
    std::string bytes;             // octet string; character string (UTF-8); bit string packed bits
    uint8_t charset = 0;           // character string encoding
    uint32_t bit_count = 0;        // bit string
    uint8_t date_time[4] = {0, 0, 0, 0};  // date: year-1900, month, day, weekday; time: h, m, s, hundredths
};

Value make_null();
Value make_bool(bool v);
Value make_unsigned(uint32_t v);
Value make_signed(int32_t v);
Value make_real(float v);
Value make_double(double v);
Value make_enum(uint32_t v);
Value make_octets(const uint8_t* p, size_t n);
Value make_char_string(const std::string& s);
// Bits given as bools, first bit first.
Value make_bit_string(const std::vector<bool>& bits);
Value make_object_id(uint16_t type, uint32_t instance);

Value make_encoded(const std::vector<uint8_t>& encoding);

// BACnetHostNPort: host [0] (a CHOICE of none [0], ip-address [1] octets, name [2] text) and
// port [1].
struct HostNPort {
    enum Host : uint8_t { NONE = 0, IP_ADDRESS = 1, NAME = 2 };
    uint8_t host = NONE;
    std::string address;  // the octets of an ip-address, or the name (UTF-8)
    uint32_t port = 0;
};
std::vector<uint8_t> encode_host_n_port(const HostNPort& h);
// False for another structure, a port above 65535 or a name in another character set.
bool decode_host_n_port(Reader& r, HostNPort& h);

// Decodes the application-tagged value at r; false on a context tag, an opening or closing tag,
// a length that does not fit the type, or truncation.
bool decode_app_value(Reader& r, Value& v);
// Content of an application value whose header has been read.
bool decode_app_content(Reader& r, const Tag& t, Value& v);

// Object identifier packing.
inline uint32_t object_id(uint16_t type, uint32_t instance) {
    return (static_cast<uint32_t>(type & 0x3FF) << 22) | (instance & 0x3FFFFF);
}
inline uint16_t object_id_type(uint32_t id) { return static_cast<uint16_t>(id >> 22); }
inline uint32_t object_id_instance(uint32_t id) { return id & 0x3FFFFF; }

// Writer appending to a byte vector.
struct Writer {
    std::vector<uint8_t> out;
    void put(uint8_t b) { out.push_back(b); }
    void put16(uint16_t v) {
        put(static_cast<uint8_t>(v >> 8));
        put(static_cast<uint8_t>(v));
    }
    void put_n(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
};

void encode_tag(Writer& w, uint8_t number, bool context, uint32_t length);
void encode_app_value(Writer& w, const Value& v);
void encode_context_unsigned(Writer& w, uint8_t tag, uint32_t v);
void encode_context_enum(Writer& w, uint8_t tag, uint32_t v);
void encode_context_object_id(Writer& w, uint8_t tag, uint16_t type, uint32_t instance);
void encode_opening(Writer& w, uint8_t tag);
void encode_closing(Writer& w, uint8_t tag);

// Reads a context-tagged unsigned (or enumerated or object identifier: 4 bytes) with the given
// tag number; false when the next tag is something else or the content is bad.
bool decode_context_unsigned(Reader& r, uint8_t tag, uint32_t& v);
bool decode_context_object_id(Reader& r, uint8_t tag, uint32_t& id);
// True (and consumed) when the next tag is the opening or closing tag of that number.
bool decode_opening(Reader& r, uint8_t tag);
bool decode_closing(Reader& r, uint8_t tag);
// Skips one tagged element, a constructed one with everything inside it; false when the nesting
// does not close within the bytes or goes deeper than a bound.
bool skip_element(Reader& r);

// A network address: network number and MAC (0..8 bytes). Network 0 means the local network.
struct Address {
    uint16_t net = 0;
    uint8_t len = 0;
    uint8_t mac[8] = {0};
};

// BVLL header of a datagram.
struct Bvll {
    uint8_t function = 0;
    uint16_t length = 0;
    size_t npdu_offset = 0;       // functions carrying an NPDU
    bool has_origin = false;      // Forwarded-NPDU
    uint8_t origin[6] = {0};      // the originating B/IP address and port
    uint16_t value = 0;           // BVLC-Result code, Register-Foreign-Device time to live
};
// False when the type byte is not 0x81, the length field exceeds the datagram or is below the
// function's fixed part.
bool decode_bvll(const uint8_t* data, size_t size, Bvll& b);
void encode_bvll(Writer& w, uint8_t function, const std::vector<uint8_t>& body);
std::vector<uint8_t> bvlc_result(uint16_t code);
std::vector<uint8_t> register_foreign_device(uint16_t ttl);

// NPDU header.
struct Npdu {
    uint8_t control = 0;
    bool has_dest = false;
    Address dest;
    bool has_src = false;
    Address src;
    uint8_t hop_count = 0;
    bool network_message = false;
    uint8_t message_type = 0;
    uint16_t vendor = 0;
    bool expecting_reply = false;
    uint8_t priority = 0;
    size_t body_offset = 0;       // APDU or network-message payload, relative to the reader's start
};
// False for a version other than 1, an SNET of 0 or 0xFFFF, an SLEN of 0, a DLEN or SLEN above 8,
// or truncation.
bool decode_npdu(Reader& r, Npdu& n);
// Writes an NPDU header; dest/src may be null. A destination gets hop count 255.
void encode_npdu(Writer& w, const Address* dest, const Address* src, bool expecting_reply, int network_message = -1);

// APDU header.
struct Apdu {
    uint8_t type = 0;
    uint8_t flags = 0;             // low four bits of the first byte
    bool segmented = false;
    uint8_t max_apdu_code = 0;
    uint8_t invoke_id = 0;
    uint8_t service = 0;
    uint8_t reason = 0;            // reject and abort
    size_t body_offset = 0;
};
bool decode_apdu(Reader& r, Apdu& a);

// A datagram as the stack reads it: the BVLL, the NPDU of a function that carries one, and the
// APDU header unless it is a network-layer message. Everything ends at the BVLL length, not at
// the bytes read. apdu_offset is the first APDU byte, in the datagram.
struct Datagram {
    Bvll bvll;
    bool has_npdu = false;
    Npdu npdu;
    bool has_apdu = false;
    Apdu apdu;
    size_t npdu_offset = 0;
    size_t apdu_offset = 0;
    size_t end = 0;
};
// False when the BVLL does not decode. has_npdu / has_apdu say how far the rest did.
bool decode_datagram(const uint8_t* data, size_t size, Datagram& d);

// Who-Is limits after the service choice: none, or context tags 0 and 1 that end the APDU.
struct WhoIs {
    bool ranged = false;
    uint32_t low = 0, high = 0;
};
// False when what follows is neither (the request is not answered).
bool decode_who_is(Reader& r, WhoIs& w);
// A Who-Is the stack answers: an unconfirmed Who-Is with valid limits, in an Original-Unicast,
// Original-Broadcast or Forwarded NPDU. 0 none, 1 global, 2 ranged.
int who_is_kind(const uint8_t* data, size_t size);

void encode_simple_ack(Writer& w, uint8_t invoke_id, uint8_t service);
void encode_complex_ack_header(Writer& w, uint8_t invoke_id, uint8_t service);
void encode_error(Writer& w, uint8_t invoke_id, uint8_t service, uint32_t error_class, uint32_t error_code);
void encode_reject(Writer& w, uint8_t invoke_id, uint8_t reason);
void encode_abort(Writer& w, uint8_t invoke_id, uint8_t reason, bool from_server);

}  // namespace bacnet
