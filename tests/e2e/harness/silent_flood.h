// Connections that never send a byte, opened together so that their CONNECT deadlines fall
// together, and the worst round trip another client sees while the broker closes them all. The
// server's side is read from this namespace's own TCP table.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace e2e {

// Each row of this namespace's TCP table whose local end is port, until row returns false: its
// state and its "tx_queue:rx_queue" field, as the kernel writes them (listeners come first).
inline void tcp_rows_of(int port, const std::function<bool(const std::string&, const std::string&)>& row) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && !row(state, queues)) return;
    }
}

// Established connections whose local end is port: the server's ends of its clients, accepted or
// waiting to be (a connection the kernel dropped from a full backlog is not among them, though
// its client may still believe it open).
inline size_t server_side_established(int port) {
    size_t n = 0;
    tcp_rows_of(port, [&](const std::string& state, const std::string&) {
        n += state == "01";
        return true;
    });
    return n;
}

// Connections waiting in port's listening backlog to be accepted (a listener's rx_queue); 0 when
// it does not listen.
inline size_t listener_backlog(int port) {
    size_t n = 0;
    tcp_rows_of(port, [&](const std::string& state, const std::string& queues) {
        const size_t colon = queues.find(':');
        if (state != "0A" || colon == std::string::npos) return true;
        n = std::stoul(queues.substr(colon + 1), nullptr, 16);
        return false;
    });
    return n;
}

// n connections to port on loopback, a few at a time, each few taken by the server before the
// next (a full backlog would hold connections back for seconds and spread their deadlines); the
// descriptors of those that connected.
inline std::vector<int> open_silent(int port, int n) {
    constexpr int kBatch = 4;
    std::vector<int> all;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            all.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
        if (all.size() % kBatch != 0) continue;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (listener_backlog(port) > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
}

struct silent_flood_t {
    size_t opened = 0;                   // silent connections made
    size_t most = 0;                     // the most of port's connections the server held at once
    bool all_closed = false;             // the server closed every silent one
    std::chrono::milliseconds worst{0};  // the worst round trip of ping meanwhile
    int failed = 0;                      // round trips that got no answer
};

// Opens n silent connections to port while ping (true when answered) goes round every 50 ms,
// from before the first until the server holds no more than keep of port's connections (or
// give_up passed) and a moment after; the silent ones are closed at the end.
inline silent_flood_t silent_flood(int port, int n, size_t keep, const std::function<bool()>& ping,
                                   std::chrono::seconds give_up) {
    using clock = std::chrono::steady_clock;
    silent_flood_t r;
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        while (!stop.load()) {
            const auto t0 = clock::now();
            if (!ping()) ++r.failed;
            r.worst = std::max(r.worst, std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto end = clock::now() + give_up;
    std::vector<int> silent = open_silent(port, n);
    r.opened = silent.size();
    int after = 0;
    while (after < 20 && clock::now() < end) {
        const size_t held = server_side_established(port);
        r.most = std::max(r.most, held);
        if (!r.all_closed) r.all_closed = held <= keep;
        if (r.all_closed) ++after;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.store(true);
    pinger.join();
    for (int fd : silent) ::close(fd);
    return r;
}

// A plain MQTT connection on loopback that sent connect_pkt and was accepted; -1 otherwise.
inline int mqtt_raw_login(int port, const std::vector<uint8_t>& connect_pkt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t ack[4] = {};
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, connect_pkt.data(), connect_pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect_pkt.size()) ||
        ::recv(fd, ack, sizeof ack, MSG_WAITALL) != 4 || ack[0] != 0x20 || ack[3] != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a PINGREQ through send and takes what read_some gives (bytes appended, false when the
// connection ended or ms passed) until a PINGRESP stands at a packet boundary; other packets the
// broker sends meanwhile (a login announcement) are skipped.
inline bool mqtt_ping(const std::function<bool(const std::vector<uint8_t>&)>& send,
                      const std::function<bool(std::vector<uint8_t>&, int)>& read_some, int ms) {
    if (!send({0xC0, 0x00})) return false;
    std::vector<uint8_t> in;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (in.size() >= 2) {
            size_t len = 0, mul = 1, h = 1;
            bool whole = false;
            while (h < in.size() && h < 5) {
                const uint8_t b = in[h++];
                len += (b & 0x7F) * mul;
                mul *= 128;
                if (!(b & 0x80)) {
                    whole = true;
                    break;
                }
            }
            if (!whole || h + len > in.size()) break;
            if (in[0] == 0xD0 && len == 0) return true;
            in.erase(in.begin(), in.begin() + static_cast<long>(h + len));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(in, static_cast<int>(left.count()))) return false;
    }
}

// mqtt_ping over a plain socket.
inline bool mqtt_raw_ping(int fd, int ms) {
    return mqtt_ping(
        [fd](const std::vector<uint8_t>& b) {
            return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
        },
        [fd](std::vector<uint8_t>& in, int wait_ms) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) return false;
            uint8_t buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.insert(in.end(), buf, buf + n);
            return true;
        },
        ms);
}

}  // namespace e2e
