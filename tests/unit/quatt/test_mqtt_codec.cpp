// Packet codec of the built-in broker: fixed headers, CONNECT, PUBLISH, SUBSCRIBE and the
// identifier readers never read past what was received, and refuse what MQTT 3.1.1 refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_packets.h"

namespace {

// Joins packet pieces in order, so a case can list its fields without working out offsets.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hands the parser an exactly sized heap copy, so ASan catches any read past the end.
template <typename F>
auto with_exact(const Bytes& b, F f) {
    // An empty input still gets one byte, so the parser receives a valid pointer with length 0.
    // The copy is freed when this function returns, so whatever the parser points into it must be
    // used inside f.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[b.size() ? b.size() : 1]);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!b.empty()) memcpy(buf.get(), b.data(), b.size());
    return f(buf.get(), b.size());
}

// rc is 1 when the header is complete, 0 when more bytes are needed, -1 for a malformed length and
// -2 for a packet over the size limit. total is the whole packet, header included.
struct FrameCase {
    const char* name;
    Bytes bytes;
    int rc;
    size_t total;
};

// Only the header has to be present: 0x30 0x7F alone already yields 129. Each length byte gives
// seven bits, lowest first, so 0x80 0x01 is 128, plus 3 header bytes makes 131. The limit applies
// to the whole packet: 0x86 0x80 0x14 is 6 + 20 * 16384 = 327686, and the 4 header bytes bring it
// to exactly 327690.
TEST(MqttCodec, FixedHeaderLengths) {
    const FrameCase cases[] = {
        {"empty", {}, 0, 0},
        {"type only", {0x30}, 0, 0},
        {"zero length", {0xC0, 0x00}, 1, 2},
        {"one byte length", {0x30, 0x7F}, 1, 129},
        {"continuation needs more", {0x30, 0x80}, 0, 0},
        {"two byte length", {0x30, 0x80, 0x01}, 1, 131},
        {"four byte length within limit", {0x30, 0x82, 0x80, 0x14}, 1, 1 + 3 + 2 + 128 * 0 + 0x14 * 16384},
        {"fifth continuation byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, 0},
        {"four continuation bytes, fifth missing", {0x30, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},
        {"remaining 327690 is over the packet limit", {0x30, 0x8A, 0x80, 0x14}, -2, 0},
        {"largest allowed packet", {0x30, 0x86, 0x80, 0x14}, 1, 327690},
        {"maximum varint", {0x30, 0xFF, 0xFF, 0xFF, 0x7F}, -2, 0},
    };
    for (const auto& c : cases) {
        size_t total = 0, header = 0;
        int rc = with_exact(c.bytes, [&](const uint8_t* p, size_t n) { return mqtt_frame_length(p, n, &total, &header); });
        EXPECT_EQ(rc, c.rc) << c.name;
        // The total is compared only for a complete header; for the other results the table's 0 is
        // just a filler.
        if (rc == 1 && c.total) {
            EXPECT_EQ(total, c.total) << c.name;
        }
    }
}

TEST(MqttCodec, FixedHeaderSplitsHeaderFromBody) {
    size_t total = 0, header = 0;
    Bytes b{0x30, 0x80, 0x01};
    ASSERT_EQ(mqtt_frame_length(b.data(), b.size(), &total, &header), 1);
    // One type byte and two length bytes make the header, so the body would start at offset 3 and
    // run for 128 bytes.
    EXPECT_EQ(header, 3u);
    EXPECT_EQ(total, 131u);
}

// first is the fixed header's first byte, with the QoS in bits 1 and 2: 0x32 is QoS 1, 0x34 is QoS
// 2 and 0x36 the forbidden 3. body starts at the topic length.
struct PublishCase {
    const char* name;
    uint8_t first;
    Bytes body;
    int rc;
    std::string topic;
    uint16_t id;
    std::string payload;
};

// A cut field gives -1, a topic over 1024 bytes -2 and QoS 3 gives -3. The topic limit is tested
// before the bytes are counted: a length of 65535 with one byte behind it is -2, while a length of
// 5 with two bytes is -1.
TEST(MqttCodec, PublishTable) {
    const PublishCase cases[] = {
        {"qos0", 0x30, cat({str16("/t"), Bytes{'h', 'i'}}), 0, "/t", 0, "hi"},
        // The payload of QoS 1 and 2 starts after the packet identifier.
        {"qos1 id then payload", 0x32, cat({str16("/t"), Bytes{0x12, 0x34, '{', '}'}}), 0, "/t", 0x1234, "{}"},
        {"qos2 id then payload", 0x34, cat({str16("/t"), Bytes{0x00, 0x07, 'x'}}), 0, "/t", 7, "x"},
        {"qos1 empty payload", 0x32, cat({str16("/t"), Bytes{0x00, 0x01}}), 0, "/t", 1, ""},
        {"retain and dup ignored", 0x3B, cat({str16("/t"), Bytes{0x00, 0x01, 'p'}}), 0, "/t", 1, "p"},
        {"qos3 refused", 0x36, cat({str16("/t"), Bytes{0x00, 0x01}}), -3, "", 0, ""},
        {"no topic length", 0x30, Bytes{0x00}, -1, "", 0, ""},
        {"empty body", 0x30, Bytes{}, -1, "", 0, ""},
        {"topic length past the end", 0x30, Bytes{0x00, 0x05, '/', 't'}, -1, "", 0, ""},
        {"topic length 65535 past the end", 0x30, Bytes{0xFF, 0xFF, 'a'}, -2, "", 0, ""},
        {"qos1 identifier missing", 0x32, str16("/t"), -1, "", 0, ""},
        {"qos2 identifier cut", 0x34, cat({str16("/t"), Bytes{0x01}}), -1, "", 0, ""},
        {"topic of 1024 bytes", 0x30, cat({str16(std::string(1024, 'a')), Bytes{'p'}}), 0, std::string(1024, 'a'), 0,
         "p"},
        {"topic of 1025 bytes", 0x30, cat({str16(std::string(1025, 'a')), Bytes{'p'}}), -2, "", 0, ""},
    };
    for (const auto& c : cases) {
        mqtt_publish_in_t p;
        int rc = with_exact(c.body, [&](const uint8_t* b, size_t n) {
            int r = mqtt_parse_publish(c.first, b, n, &p);
            if (r == 0) {  // copy out before the buffer goes
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.topic), p.topic_len), c.topic) << c.name;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), p.payload_len), c.payload) << c.name;
            }
            return r;
        });
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            // The id is a plain number in the struct, so unlike topic and payload it may be read
            // after the buffer is gone.
            EXPECT_EQ(p.id, c.id) << c.name;
        }
    }
}

// Builds a CONNECT body with a keep-alive of 60 seconds (0x003C). The fields must come in MQTT's
// order: client id, will topic, will message, user name, password. flags isn't derived from them,
// so a case can announce a field and leave it out.
Bytes connect_body(uint8_t flags, std::initializer_list<std::string> fields, bool v311 = true) {
    Bytes b = cat({str16(v311 ? "MQTT" : "MQIsdp"), Bytes{static_cast<uint8_t>(v311 ? 4 : 3), flags, 0x00, 0x3C}});
    for (const auto& f : fields) b = cat({b, str16(f)});
    return b;
}

// In the flags, 0x80 announces a user name, 0x40 a password, 0x04 a will and 0x02 a clean session.
// 0xC6 therefore has all four, and 0x03 sets the reserved lowest bit, which must be refused.
TEST(MqttCodec, ConnectTable) {
    struct Case {
        const char* name;
        Bytes body;
        int rc;
        bool user, pass;
        std::string username, password;
    };
    const Case cases[] = {
        {"anonymous", connect_body(0x02, {"cid"}), 0, false, false, "", ""},
        {"user and password", connect_body(0xC2, {"cid", "u", "p"}), 0, true, true, "u", "p"},
        // A will topic and message come before the user name; they must not be read as the login.
        {"will then login", connect_body(0xC6, {"cid", "/will", "bye", "u", "p"}), 0, true, true, "u", "p"},
        {"mqtt 3.1 name", connect_body(0xC2, {"cid", "u", "p"}, false), 0, true, true, "u", "p"},
        {"reserved flag bit", connect_body(0x03, {"cid"}), -1, false, false, "", ""},
        {"client id cut", cat({str16("MQTT"), Bytes{4, 0x02, 0, 60, 0x00, 0x09, 'a'}}), -1, false, false, "", ""},
        {"user flag, no user", connect_body(0x82, {"cid"}), -1, false, false, "", ""},
        {"password flag, password cut", cat({connect_body(0xC2, {"cid", "u"}), Bytes{0x00, 0x10, 'x'}}), -1, false,
         false, "", ""},
        {"will flag, will message missing", connect_body(0x06, {"cid", "/will"}), -1, false, false, "", ""},
        {"no keep-alive", cat({str16("MQTT"), Bytes{4, 0x02}}), -1, false, false, "", ""},
        {"protocol name past the end", Bytes{0x00, 0x20, 'M'}, -1, false, false, "", ""},
        {"empty", Bytes{}, -1, false, false, "", ""},
    };
    for (const auto& c : cases) {
        mqtt_connect_t out;
        int rc = with_exact(c.body, [&](const uint8_t* b, size_t n) { return mqtt_parse_connect(b, n, &out); });
        EXPECT_EQ(rc, c.rc) << c.name;
        // After a refusal the output fields carry no promise, so they aren't compared.
        if (rc != 0) continue;
        EXPECT_EQ(out.has_user, c.user) << c.name;
        EXPECT_EQ(out.has_pass, c.pass) << c.name;
        EXPECT_EQ(out.username, c.username) << c.name;
        EXPECT_EQ(out.password, c.password) << c.name;
    }
}

// A body is a two-byte identifier followed by filters, each with its own QoS byte. One bad entry
// refuses the whole packet, even when the filters before it were good. The longest accepted filter
// is 127 bytes.
TEST(MqttCodec, SubscribeTable) {
    struct Case {
        const char* name;
        Bytes body;
        int rc;
        std::vector<std::string> filters;
    };
    const Case cases[] = {
        {"one filter", cat({Bytes{0x00, 0x01}, str16("/a"), Bytes{1}}), 0, {"/a"}},
        {"two filters", cat({Bytes{0x00, 0x02}, str16("/a"), Bytes{0}, str16("#"), Bytes{2}}), 0, {"/a", "#"}},
        {"requested qos 3", cat({Bytes{0x00, 0x01}, str16("/a"), Bytes{3}}), -1, {}},
        {"qos byte missing", cat({Bytes{0x00, 0x01}, str16("/ab")}), -1, {}},
        {"filter past the end", Bytes{0x00, 0x01, 0x00, 0x09, 'a', 'b'}, -1, {}},
        {"empty filter", cat({Bytes{0x00, 0x01}, str16(""), Bytes{0, 0}}), -1, {}},
        {"filter of 127 bytes", cat({Bytes{0x00, 0x01}, str16(std::string(127, 'f')), Bytes{0}}), 0,
         {std::string(127, 'f')}},
        {"filter of 128 bytes", cat({Bytes{0x00, 0x01}, str16(std::string(128, 'f')), Bytes{0}}), -1, {}},
        {"second filter cut", cat({Bytes{0x00, 0x01}, str16("/a"), Bytes{0}, Bytes{0x00}}), -1, {}},
        {"identifier only", Bytes{0x00, 0x01}, -1, {}},
        {"remaining length below 5", Bytes{0x00, 0x01, 0x00, 0x01}, -1, {}},
        {"too short for an identifier", Bytes{0x00}, -2, {}},
    };
    for (const auto& c : cases) {
        mqtt_subscribe_t s;
        int rc = with_exact(c.body, [&](const uint8_t* b, size_t n) { return mqtt_parse_subscribe(b, n, &s); });
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            // Comparing the whole vector checks the order and number of filters as well as their
            // text.
            EXPECT_EQ(s.filters, c.filters) << c.name;
        }
        // Only -2 means that the identifier itself couldn't be read. With -1 the id is already
        // filled in, so the refused packet can still be named.
        if (rc != -2) {
            EXPECT_NE(s.id, 0) << c.name;
        }
    }
}

// The identifier is big-endian: the bytes AB CD give 0xABCD. A single byte is refused.
TEST(MqttCodec, MessageIdNeedsTwoBytes) {
    uint16_t id = 0;
    Bytes two{0xAB, 0xCD};
    EXPECT_EQ(with_exact(two, [&](const uint8_t* b, size_t n) { return mqtt_parse_msg_id(b, n, &id); }), 0);
    EXPECT_EQ(id, 0xABCD);
    Bytes one{0xAB};
    EXPECT_EQ(with_exact(one, [&](const uint8_t* b, size_t n) { return mqtt_parse_msg_id(b, n, &id); }), -1);
}

TEST(MqttCodec, BuildPublishUsesStandardLengthAndIdentifier) {
    std::string payload(200, 'x');
    // A payload of 200 bytes pushes the remaining length past 127, so it takes two length bytes
    // and moves every later field by one.
    auto pkt = mqtt_build_publish("/t", 2, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 2, 0, 9);
    // 2 + 2 + 2 + 200 = 206 = 0xCE 0x01 in the variable form.
    ASSERT_GE(pkt.size(), 10u);
    EXPECT_EQ(pkt[0], 0x34);
    // 206 is 128 + 78: the low seven bits are 0x4E, the continuation bit makes that 0xCE, and the
    // remaining 1 goes into the next byte.
    EXPECT_EQ(pkt[1], 0xCE);
    EXPECT_EQ(pkt[2], 0x01);
    EXPECT_EQ(pkt[3], 0x00);
    EXPECT_EQ(pkt[4], 0x02);
    // The identifier sits behind 3 header bytes, the 2-byte topic length and the 2 bytes of "/t".
    // It is written only for QoS above 0.
    EXPECT_EQ(pkt[7], 0x00);
    EXPECT_EQ(pkt[8], 0x09);
    EXPECT_EQ(pkt.size(), 3u + 206u);
    // With QoS 0 there is no identifier, so an empty payload leaves a body of 4 bytes: the topic
    // length and the topic. Retain sets the lowest header bit, giving 0x31.
    auto retained = mqtt_build_publish("/t", 2, nullptr, 0, 0, 1, 0);
    EXPECT_EQ(retained, (Bytes{0x31, 0x04, 0x00, 0x02, '/', 't'}));
    // Whatever is built parses back to the same fields.
    size_t total = 0, header = 0;
    ASSERT_EQ(mqtt_frame_length(pkt.data(), pkt.size(), &total, &header), 1);
    EXPECT_EQ(total, pkt.size());
    mqtt_publish_in_t p;
    // The parser takes the first byte separately and the body without its header, here total -
    // header = 206 bytes.
    ASSERT_EQ(mqtt_parse_publish(pkt[0], pkt.data() + header, total - header, &p), 0);
    EXPECT_EQ(p.id, 9);
    // Of the 206 body bytes, 2 are the topic length, 2 the topic and 2 the identifier, which
    // leaves 200.
    EXPECT_EQ(p.payload_len, 200u);
}

}  // namespace
