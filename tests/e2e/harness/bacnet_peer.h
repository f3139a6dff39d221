// A BACnet/IP client (tests/bacnet-client/session.js under node, @bacnet-js/client) in a network
// namespace of its own, for the end-to-end tests and the benchmarks.
#pragma once
#include <cjson/cJSON.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {

using namespace std::chrono_literals;

// The far end of the gateway's veth (eth0-peer, 192.0.2.20) in a network namespace of its own, held
// by a sleeping process: a peer there sees the gateway as a host on the LAN does.
class ClientNamespace {
public:
    ClientNamespace() = default;
    ClientNamespace(const ClientNamespace&) = delete;
    ClientNamespace& operator=(const ClientNamespace&) = delete;
    ~ClientNamespace() { leave(); }
    bool enter() {
        const std::string self = ns_of("self");
        holder_ = fork();
        if (holder_ == 0) {
            execlp("unshare", "unshare", "-n", "sleep", "86400", static_cast<char*>(nullptr));
            _exit(127);
        }
        return holder_ > 0 && wait_until([&] { return ns_of(std::to_string(holder_)) != self; }, 10s) &&
               sh("ip link set eth0-peer netns " + std::to_string(holder_)) &&
               sh(in_ns("ip link set lo up && ip addr add 192.0.2.20/24 dev eth0-peer && ip link set eth0-peer up"));
    }
    void leave() {
        if (holder_ <= 0) return;
        // The veth's far end comes home first: with the namespace it would go, and eth0 with it.
        sh(in_ns("ip link set eth0-peer netns " + std::to_string(getpid())));
        sh("ip link set eth0-peer up");
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }
    pid_t pid() const { return holder_; }
    // A shell command line that runs cmd inside the namespace.
    std::string in_ns(const std::string& cmd) const {
        return "nsenter -t " + std::to_string(holder_) + " -n sh -c '" + cmd + "'";
    }

private:
    static std::string ns_of(const std::string& pid) {
        char buf[64] = {0};
        const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    pid_t holder_ = -1;
};

// The client on the far end of the gateway's veth (eth0-peer, 192.0.2.20), as a BMS on the LAN:
// it ignores I-Am from loopback, and the gateway's broadcasts reach it only there. One JSON
// request per line in, one JSON line of outcome out; a request is answered before the next is read.
class BacnetPeer {
public:
    // Whether scripts/setup could install the client.
    static bool installed() {
        return access((source_dir() + "/tests/bacnet-client/node_modules/@bacnet-js/client/package.json").c_str(),
                      R_OK) == 0;
    }
    ~BacnetPeer() {
        if (to_ >= 0) close(to_);
        if (node_ > 0) {
            const auto end = std::chrono::steady_clock::now() + 3s;
            while (waitpid(node_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(10ms);
            kill(node_, SIGKILL);
            waitpid(node_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    bool start() {
        const std::string script = source_dir() + "/tests/bacnet-client/session.js";
        if (!installed() || !ns_.enter()) return false;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        node_ = fork();
        if (node_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("nsenter", "nsenter", "-t", std::to_string(ns_.pid()).c_str(), "-n", "node", script.c_str(),
                   R"({"broadcast":"192.0.2.255"})", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        cJSON* r = reply(10000);
        const bool ok = r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ready"));
        if (ok) {
            const double their = cJSON_GetObjectItem(r, "now")->valuedouble;
            clock_skew_us = their - static_cast<double>(now_us());
        }
        cJSON_Delete(r);
        return ok;
    }
    // One request and its outcome (owned by the caller); nullptr on a timeout.
    cJSON* ask(const std::string& request, int timeout_ms = 10000) {
        const std::string line = request + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        return reply(timeout_ms);
    }
    double clock_skew_us = 0;  // the client's clock less ours at its start: 0 give or take a start-up

private:
    static uint64_t now_us() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    cJSON* reply(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return cJSON_Parse(line.c_str());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            const ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return nullptr;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    ClientNamespace ns_;  // destroyed last: node leaves before its namespace goes
    pid_t node_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

}  // namespace e2e
