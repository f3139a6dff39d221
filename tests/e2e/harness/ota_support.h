// Update images for the end-to-end tests: SHA-256 trailers, pieces enciphered as the apps send
// them, and a small HTTP server on 127.0.0.1 that serves one body.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "harness.h"
#include "testutil/shell.h"

namespace e2e {

inline std::string sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A piece as the app sends it: hex of the field encryption of the hex of the bytes.
inline std::string piece_text(const std::string& bytes) {
    return to_hex(aes128_ctr(to_hex(bytes), ORV_UDP_KEY_A, ORV_UDP_IV_A));
}

// Old and new programs for the swap tests: shell scripts that say which one runs. The new one
// is long enough to be downloaded.
inline const std::string kOldScript = "#!/bin/sh\necho old\n";
inline const std::string kNewScript = "#!/bin/sh\necho new\n#" + std::string(12000, 'x') + "\n";

// A program swap that ORVANTIK_TEST_PAUSE_AT stops at "ota swap:<step>": waits until gw is there,
// kills it with SIGKILL (as a power cut would end it) and runs the program at the host path
// program; what that printed ("" when it could not run).
inline std::string kill_at_swap_step_and_run(Process& gw, int step, const std::string& program) {
    const std::string paused = "test pause at ota swap:" + std::to_string(step) + "\n";
    EXPECT_TRUE(wait_until([&] { return gw.output().find(paused) != std::string::npos; }, std::chrono::seconds(60)))
        << gw.output().substr(0, 4000);
    kill(gw.pid(), SIGKILL);
    const int status = gw.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const ShellResult run = shell_run(program);
    EXPECT_EQ(run.status, 0);
    return run.out;
}

// Serves one body over HTTP on 127.0.0.1 (any path) until stopped. It can announce short_by
// more bytes than it sends, and hold() keeps the second half of the body back until release().
class HttpServer {
public:
    explicit HttpServer(std::string body, size_t short_by = 0) : body_(std::move(body)), short_by_(short_by) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ++accepted_;
                char req[2048];
                (void)!read(c, req, sizeof req);
                const std::string head =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size() + short_by_) + "\r\n\r\n";
                (void)!write(c, head.data(), head.size());
                const size_t half = body_.size() / 2;
                for (size_t off = 0; off < body_.size();) {
                    if (off >= half) {
                        while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    const size_t end = off < half ? half : body_.size();
                    ssize_t w = write(c, body_.data() + off, end - off);
                    if (w <= 0) break;
                    off += static_cast<size_t>(w);
                }
                close(c);
                ++served_;
            }
        });
    }
    ~HttpServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int served() const { return served_; }
    int accepted() const { return accepted_; }  // connections taken, served or not yet
    void hold() { held_ = true; }
    void release() { held_ = false; }

private:
    std::string body_;
    size_t short_by_ = 0;
    std::atomic<bool> held_{false};
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0}, accepted_{0};
    std::thread thread_;
};

}  // namespace e2e
