// A broker client of the single-bus tests.
#include "broker_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "board/board.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_topics.h"

namespace mxtest {

// Starts the broker on topics built from a serial number and talks to it in raw MQTT bytes over a
// socket pair. serve_as stores the serial number in the global board record first, and has to run
// before a Client is built, because the constructor expects a CONNACK. The handshake, subscribe
// and next_publish all read through read_bytes in exact byte counts, which keeps the stream
// aligned on packet boundaries.
int serve_as(const char* sn) {
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", sn);
    const std::string reply = reply_topic(sn);
    const std::string cmd = cmd_topic(sn);
    return mqtt_server_init(0, reply.c_str(), static_cast<int>(reply.size()), cmd.c_str(), static_cast<int>(cmd.size()));
}

Client::Client() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    client = mqtt_server_adopt(sv[1]);
    // CONNECT with 12 bytes after the length: protocol level 4, clean session, 60 s keep-alive and
    // an empty client id.
    const uint8_t conn[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 0};
    EXPECT_EQ(write(fd, conn, sizeof conn), static_cast<ssize_t>(sizeof conn));
    EXPECT_EQ(read_bytes(4, 5000), std::string("\x20\x02\x00\x00", 4));
}

Client::~Client() { close(fd); }

std::string Client::read_bytes(size_t n, int ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in 50 ms slices so the deadline is checked again even when nothing arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        // Capped at what is still missing: bytes beyond n belong to the next read and stay in the
        // socket.
        ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
        if (r <= 0) break;
        out.append(b, static_cast<size_t>(r));
    }
    return out;
}

std::string Client::next_publish(int ms) {
    for (;;) {
        std::string h = read_bytes(2, ms);
        if (h.size() < 2) return "";
        size_t len = 0, mult = 1;
        uint8_t b = static_cast<uint8_t>(h[1]);
        len = b & 0x7F;
        // Seven bits per byte, lowest first, the top bit meaning more follow: C1 02 is 65 + 2 *
        // 128 = 321.
        while (b & 0x80) {
            std::string more = read_bytes(1, ms);
            if (more.empty()) return "";
            b = static_cast<uint8_t>(more[0]);
            mult *= 128;
            len += (b & 0x7F) * mult;
        }
        std::string body = read_bytes(len, ms);
        if (body.size() < len) return "";
        const uint8_t type = static_cast<uint8_t>(h[0]);
        if ((type & 0xF0) != 0x30 || body.size() < 2) continue;  // not a PUBLISH
        // The payload starts after the 2-byte topic length and the topic: 00 03 'a/b' gives 5, or
        // 7 with a packet id.
        size_t at = 2 + ((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
        if (type & 0x06) at += 2;  // packet id of QoS 1 and 2
        return at <= body.size() ? body.substr(at) : "";
    }
}

// Sends packet id 1 and one topic at QoS 0. The next packet to arrive must be the SUBACK, so a
// PUBLISH still unread in the socket makes this return false.
bool Client::subscribe(const std::string& topic) {
    std::string p;
    p += '\x00';
    p += '\x01';
    p += static_cast<char>(topic.size() >> 8);
    p += static_cast<char>(topic.size());
    p += topic;
    p += '\x00';
    std::string pkt;
    pkt += '\x82';
    // A one-byte length holds at most 127; with the 5 bytes around it, the topic may have up to
    // 122.
    pkt += static_cast<char>(p.size());
    pkt += p;
    if (write(fd, pkt.data(), pkt.size()) != static_cast<ssize_t>(pkt.size())) return false;
    std::string ack = read_bytes(2, 5000);
    if (ack.size() < 2 || static_cast<uint8_t>(ack[0]) != 0x90) return false;
    return read_bytes(static_cast<uint8_t>(ack[1]), 5000).size() == static_cast<uint8_t>(ack[1]);
}

}  // namespace mxtest
