// MQTT packet codec (see mqtt_codec.h).
#include "mqtt/mqtt_codec.h"

namespace {

// Takes MQTT packets apart and builds them, keeping no state between calls. mqtt_frame_length
// sizes a packet from its first bytes; once it is complete, the parser for its type gets the body
// after the fixed header. The parsers check the bytes left before they read, and on failure may
// leave the output partly filled. The builders put the type byte first, then the length from
// mqtt_put_remaining_length, then the rest.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A 2-byte length and that many bytes at body[*off]; false when it runs past len.
bool take_string(const uint8_t* body, size_t len, size_t* off, std::string* out) {
    // *off must not be past len, or the unsigned difference wraps. Comparing with what is left,
    // instead of adding n to *off, keeps the test free of overflow.
    if (len - *off < 2) return false;
    size_t n = rd16(body + *off);
    *off += 2;
    if (len - *off < n) return false;
    if (out) out->assign(reinterpret_cast<const char*>(body + *off), n);
    *off += n;
    return true;
}

}  // namespace

void mqtt_put_remaining_length(std::vector<uint8_t>& out, size_t len) {
    // Seven bits go out at a time, lowest first: 321 gives 0xC1 (65 with the continuation bit) and
    // 0x02. The loop runs at least once, so 0 still yields its one byte.
    do {
        uint8_t b = len % 128;
        len /= 128;
        if (len) b |= 0x80;
        out.push_back(b);
    } while (len);
}

std::vector<uint8_t> mqtt_build_suback(uint16_t id, const std::vector<uint8_t>& codes) {
    std::vector<uint8_t> ack{0x90};
    mqtt_put_remaining_length(ack, codes.size() + 2);
    ack.push_back(static_cast<uint8_t>(id >> 8));
    ack.push_back(static_cast<uint8_t>(id & 0xFF));
    ack.insert(ack.end(), codes.begin(), codes.end());
    return ack;
}

// A result of 1 needs only the header bytes, so the caller must still wait for total bytes. For
// 0x30 0xC1 0x02 the value is 65 + 2 * 128 = 321, the header 3 and the total 324.
int mqtt_frame_length(const uint8_t* buf, size_t avail, size_t* total, size_t* header, size_t max_total) {
    if (avail < 2) return 0;
    size_t value = 0;
    size_t mult = 1;
    for (size_t i = 1; i <= 4; ++i) {
        if (i >= avail) return 0;
        value += static_cast<size_t>(buf[i] & 0x7F) * mult;
        mult *= 128;
        if (!(buf[i] & 0x80)) {
            size_t t = 1 + i + value;
            if (t > max_total) return -2;
            *total = t;
            *header = 1 + i;
            return 1;
        }
    }
    return -1;
}

int mqtt_parse_connect(const uint8_t* body, size_t len, mqtt_connect_t* out) {
    size_t off = 0;
    std::string proto;
    if (!take_string(body, len, &off, &proto)) return -1;
    if (len - off < 4) return -1;
    out->level = body[off];
    out->flags = body[off + 1];
    out->keepalive = rd16(body + off + 2);
    off += 4;
    if (out->flags & 0x01) return -1;  // reserved bit
    if (!take_string(body, len, &off, &out->client_id)) return -1;
    // The flags alone tell which fields follow, and their order is fixed; a field skipped or
    // swapped here would make the next one read its length from the wrong bytes.
    if (out->flags & 0x04) {
        if (!take_string(body, len, &off, &out->will_topic)) return -1;
        if (!take_string(body, len, &off, &out->will_msg)) return -1;
    }
    out->has_user = (out->flags & 0x80) != 0;
    out->has_pass = (out->flags & 0x40) != 0;
    if (out->has_user && !take_string(body, len, &off, &out->username)) return -1;
    if (out->has_pass && !take_string(body, len, &off, &out->password)) return -1;
    return 0;
}

int mqtt_connect_level(const uint8_t* body, size_t len) {
    size_t off = 0;
    if (!take_string(body, len, &off, nullptr) || off >= len) return -1;
    return body[off];
}

bool mqtt_level_supported(int level) { return level == 3 || level == 4; }

int mqtt_parse_publish(uint8_t first, const uint8_t* body, size_t len, mqtt_publish_in_t* out, size_t max_topic) {
    out->qos = (first >> 1) & 0x03;
    out->retain = first & 0x01;
    out->dup = (first & 0x08) != 0;
    if (out->qos == 3) return -3;
    if (len < 2) return -1;
    size_t tl = rd16(body);
    // Tested before the topic is known to be complete, so an over-long one gives -2 even in a
    // cut-off body.
    if (tl > max_topic) return -2;
    if (len - 2 < tl) return -1;
    // Points into body, as payload does, with no terminating zero; both are valid only as long as
    // that buffer.
    out->topic = body + 2;
    out->topic_len = tl;
    size_t off = 2 + tl;
    if (out->qos > 0) {
        if (len - off < 2) return -1;
        out->id = rd16(body + off);
        off += 2;
    }
    out->payload = body + off;
    out->payload_len = len - off;
    return 0;
}

int mqtt_parse_subscribe(const uint8_t* body, size_t len, mqtt_subscribe_t* out) {
    if (len < 2) return -2;
    out->id = rd16(body);
    if (len < 5) return -1;
    size_t off = 2;
    while (off < len) {
        std::string f;
        if (!take_string(body, len, &off, &f)) return -1;
        if (f.empty() || f.size() > 127 || off >= len) return -1;
        uint8_t q = body[off++];
        if (q >= 3) return -1;
        // Appended, so out should come in empty; a filter and its QoS share the same index.
        out->filters.push_back(std::move(f));
        out->qos.push_back(q);
    }
    return 0;
}

int mqtt_parse_msg_id(const uint8_t* body, size_t len, uint16_t* id) {
    if (len < 2) return -1;
    *id = rd16(body);
    return 0;
}

std::vector<uint8_t> mqtt_build_publish(const char* topic, size_t topic_len, const uint8_t* payload,
                                        size_t payload_len, int qos, int retain, uint16_t id) {
    std::vector<uint8_t> out;
    size_t rem = 2 + topic_len + payload_len + (qos > 0 ? 2 : 0);
    // Five more bytes cover the type byte and up to four length bytes. A topic of 3, a payload of
    // 5 and QoS 1 give rem 12 and a packet of 14 bytes.
    out.reserve(rem + 5);
    out.push_back(static_cast<uint8_t>(0x30 | ((qos & 3) << 1) | (retain ? 1 : 0)));
    mqtt_put_remaining_length(out, rem);
    out.push_back(static_cast<uint8_t>(topic_len >> 8));
    out.push_back(static_cast<uint8_t>(topic_len & 0xFF));
    out.insert(out.end(), topic, topic + topic_len);
    if (qos > 0) {
        out.push_back(static_cast<uint8_t>(id >> 8));
        out.push_back(static_cast<uint8_t>(id & 0xFF));
    }
    if (payload_len) out.insert(out.end(), payload, payload + payload_len);
    return out;
}

