// A raw MQTT connection to the in-process broker on 127.0.0.1: sends bytes, reads whole packets.
// The broker tests wrap it with their own handshakes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mqtt/mqtt_codec.h"
#include "testutil/mqtt_packets.h"

// The payload of a PUBLISH packet; empty for anything else.
inline std::string publish_payload(const Bytes& p) {
    size_t total = 0, header = 0;
    if (p.empty() || (p[0] >> 4) != 3 || mqtt_frame_length(p.data(), p.size(), &total, &header) != 1) return "";
    mqtt_publish_in_t in;
    if (mqtt_parse_publish(p[0], p.data() + header, total - header, &in) != 0) return "";
    return std::string(reinterpret_cast<const char*>(in.payload), in.payload_len);
}

class RawMqttClient {
public:
    // rcvbuf: a small receive buffer, for a client that stops reading.
    explicit RawMqttClient(int port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawMqttClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawMqttClient(const RawMqttClient&) = delete;
    RawMqttClient& operator=(const RawMqttClient&) = delete;
    bool ok() const { return ok_; }
    // All of b; false when the connection refuses it.
    bool send_all(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void hangup() {
        close(fd_);
        fd_ = -1;
    }
    // Next whole packet, or empty on time-out or close.
    Bytes next(std::chrono::milliseconds t = std::chrono::milliseconds(2000)) {
        auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            size_t total = 0, header = 0;
            if (mqtt_frame_length(buf_.data(), buf_.size(), &total, &header) == 1 && buf_.size() >= total) {
                Bytes p(buf_.begin(), buf_.begin() + static_cast<long>(total));
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(total));
                return p;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            uint8_t tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                closed_ = true;
                return {};
            }
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    // True once the broker has closed the connection.
    bool closed_by_peer(std::chrono::milliseconds t = std::chrono::milliseconds(2000)) {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) next(std::chrono::milliseconds(50));
        return closed_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    Bytes buf_;
};
