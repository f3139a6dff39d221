// MQTT 3.1.1 packets as a raw test client writes them, for the tests that talk to a broker
// byte by byte.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A string with its two-byte length in front.
inline Bytes str16(const std::string& s) {
    Bytes b{static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size() & 0xFF)};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// The first byte, the remaining length and the body.
inline Bytes packet(uint8_t first, const Bytes& body) {
    Bytes out{first};
    size_t len = body.size();
    do {
        uint8_t b = len % 128;
        len /= 128;
        if (len) b |= 0x80;
        out.push_back(b);
    } while (len);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// CONNECT with a clean session and a 60 s keep-alive; the password goes only with a user name.
inline Bytes connect_packet(const std::string& user = "", const std::string& pass = "", bool has_user = false,
                            const std::string& client_id = "raw") {
    uint8_t flags = 0x02;
    if (has_user) flags |= 0x80;
    if (has_user && !pass.empty()) flags |= 0x40;
    Bytes body = str16("MQTT");
    body.insert(body.end(), {4, flags, 0, 60});
    Bytes cid = str16(client_id);
    body.insert(body.end(), cid.begin(), cid.end());
    if (has_user) {
        Bytes u = str16(user);
        body.insert(body.end(), u.begin(), u.end());
    }
    if (has_user && !pass.empty()) {
        Bytes p = str16(pass);
        body.insert(body.end(), p.begin(), p.end());
    }
    return packet(0x10, body);
}

inline Bytes publish_packet(const std::string& topic, const std::string& payload, int qos = 0, uint16_t id = 0) {
    Bytes body = str16(topic);
    if (qos) body.insert(body.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
    body.insert(body.end(), payload.begin(), payload.end());
    return packet(static_cast<uint8_t>(0x30 | (qos << 1)), body);
}

// SUBSCRIBE to each filter with its requested QoS.
inline Bytes subscribe_packet(uint16_t id, std::initializer_list<std::pair<std::string, uint8_t>> filters) {
    Bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    for (const auto& f : filters) {
        Bytes s = str16(f.first);
        body.insert(body.end(), s.begin(), s.end());
        body.push_back(f.second);
    }
    return packet(0x82, body);
}
