// A plain TCP client for the end-to-end tests of the gateways' JSON server: connects to
// 127.0.0.1, sends raw bytes or framed JSON texts (each followed by "endl\r\n") and takes the
// frames it receives one at a time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient() { close_now(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

    // rcvbuf > 0 sets a small receive buffer before connecting (a client that does not read).
    bool connect(int port, int rcvbuf = 0) {
        close_now();
        closed_ = false;  // a new connection: the last one's close says nothing of it
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close_now();
            return false;
        }
        return true;
    }
    bool connected() const { return fd_ >= 0; }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_frame(const std::string& json) { return send_raw(json + "endl\r\n"); }

    // The next frame received (without its terminator), "" when none came within ms.
    std::string next(int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t at = buf_.find("endl\r\n");
            if (at != std::string::npos) {
                std::string f = buf_.substr(0, at);
                buf_.erase(0, at + 6);
                return f;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || fd_ < 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char tmp[65536];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                closed_ = true;
                return "";
            }
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // The first frame holding want, "" when none came within ms.
    std::string next_with(const std::string& want, int ms = 8000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            std::string f = next(left);
            if (f.find(want) != std::string::npos) return f;
            if (f.empty() && closed_) return "";
        }
    }
    // Sends the framed request and waits for the first frame holding want.
    std::string ask(const std::string& json, const std::string& want, int ms = 8000) {
        if (!send_frame(json)) return "";
        return next_with(want, ms);
    }
    // True once the gateway has closed the connection (looked for at least once, then up to ms).
    bool closed_by_peer(int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (fd_ < 0) return closed_;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left < 0 ? 0 : (left > 100 ? 100 : left)) > 0) {
                char tmp[65536];
                ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
                if (n <= 0)
                    closed_ = true;
                else
                    buf_.append(tmp, static_cast<size_t>(n));
            }
        } while (!closed_ && std::chrono::steady_clock::now() < end);
        return closed_;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buf_;
    bool closed_ = false;
};

// Sockets the process holds open (its descriptors that are sockets).
inline int socket_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// n connections to port, opened by several threads at once (a connect the listener's backlog
// turns away is tried again by the kernel after a second or more); the number connected.
inline int connect_many(std::vector<TcpClient>& out, int port, int n) {
    out.clear();
    out.resize(static_cast<size_t>(n));
    constexpr int kThreads = 25;
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < n; i += kThreads) ok[static_cast<size_t>(t)] += out[static_cast<size_t>(i)].connect(port);
        });
    for (auto& th : threads) th.join();
    int sum = 0;
    for (int v : ok) sum += v;
    return sum;
}

}  // namespace e2e
