// MQTT 3.1.1 packet codec shared by the brokers of both programs: pure functions over received
// bytes, every length checked. Limits that differ between the brokers are passed in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t MQTT_MAX_PACKET = 327690;  // whole packet, fixed header included
constexpr size_t MQTT_MAX_TOPIC = 1024;

// Fixed header at buf: 1 and the packet's total size and header size when complete,
// 0 when more bytes are needed, -1 for a fifth length byte, -2 for a packet over max_total.
int mqtt_frame_length(const uint8_t* buf, size_t avail, size_t* total, size_t* header,
                      size_t max_total = MQTT_MAX_PACKET);

struct mqtt_connect_t {
    uint8_t level = 0;
    uint8_t flags = 0;
    uint16_t keepalive = 0;
    bool has_user = false;
    bool has_pass = false;
    std::string client_id, will_topic, will_msg, username, password;
};
// CONNECT variable header and payload (body = bytes after the fixed header); 0 or -1 malformed.
int mqtt_parse_connect(const uint8_t* body, size_t len, mqtt_connect_t* out);

// Protocol level of a CONNECT body (the byte after the protocol name), -1 when too short. Read
// apart from the rest, so a client of another version is told so before its fields are parsed.
int mqtt_connect_level(const uint8_t* body, size_t len);
// The levels this broker speaks: 4 (MQTT 3.1.1) and 3 (MQTT 3.1, whose packets it reads alike).
bool mqtt_level_supported(int level);

struct mqtt_publish_in_t {
    uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    const uint8_t* topic = nullptr;
    size_t topic_len = 0;
    uint16_t id = 0;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
};
// 0 ok; -1 malformed (lengths past the end, missing identifier); -2 topic over max_topic bytes;
// -3 QoS 3.
int mqtt_parse_publish(uint8_t first, const uint8_t* body, size_t len, mqtt_publish_in_t* out,
                       size_t max_topic = MQTT_MAX_TOPIC);

struct mqtt_subscribe_t {
    uint16_t id = 0;
    std::vector<std::string> filters;
    std::vector<uint8_t> qos;
};
// 0 ok (at least one filter, each 1 to 127 bytes with a QoS below 3); -1 invalid but the
// identifier was read; -2 too short to hold an identifier.
int mqtt_parse_subscribe(const uint8_t* body, size_t len, mqtt_subscribe_t* out);

// The packet identifier right after the fixed header; 0, or -1 when the body is too short.
int mqtt_parse_msg_id(const uint8_t* body, size_t len, uint16_t* id);

// A complete PUBLISH packet (QoS 1/2 carry id).
std::vector<uint8_t> mqtt_build_publish(const char* topic, size_t topic_len, const uint8_t* payload,
                                        size_t payload_len, int qos, int retain, uint16_t id);

// A complete SUBACK packet: the packet identifier and one return code per filter.
std::vector<uint8_t> mqtt_build_suback(uint16_t id, const std::vector<uint8_t>& codes);

// MQTT variable-length encoding of len appended to out (1 to 4 bytes).
void mqtt_put_remaining_length(std::vector<uint8_t>& out, size_t len);
