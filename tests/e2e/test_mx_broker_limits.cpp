// ORVANTIK-MX's broker against connections that never complete CONNECT: 1,100 half-open
// connections at a descriptor limit of 1,024 do not lock a real client out, and clients that
// trickle one byte a second are dropped once their CONNECT is overdue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mx_rig.h"
#include "paho_client.h"
#include "silent_flood.h"
#include "testutil/mqtt_packets.h"

namespace {

// A connection to the broker on loopback (the attempt only, when nonblocking); -1 on failure.
int open_half(bool nonblocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The broker's ends of connections on port 1883, accepted or waiting in its backlog (the kernel's
// table of this namespace: listening and closed sockets left out).
size_t broker_side_connections() {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":075B") == 0 && state != "0A" &&
            state != "06" && state != "07")
            ++n;
    }
    return n;
}

class MxBrokerLimits : public e2e::MxRig {
protected:
    void SetUp() override {
        rig_up({.mac = "02:11:22:33:44:6e", .seeds = {}, .bus = R"({"buses":[{"channel":0,"gear":[]}]})"});
        if (HasFatalFailure()) return;
        launch();
    }
    void TearDown() override {
        for (int fd : socks) close(fd);
        client.reset();
        e2e::MxRig::TearDown();
    }
    std::vector<int> socks;
    std::unique_ptr<e2e::PahoClient> client;
};

TEST_F(MxBrokerLimits, HalfOpenConnectionsAtTheDescriptorLimitDoNotLockClientsOut) {
    rlimit lim{};
    ASSERT_EQ(prlimit(gw.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
    lim.rlim_cur = 1024;
    ASSERT_EQ(prlimit(gw.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
    const size_t base = broker_side_connections();
    for (int i = 0; i < 1100; ++i) {
        int fd = open_half(true);
        ASSERT_GE(fd, 0) << i;
        socks.push_back(fd);
        // One at a time, so that no attempt is lost in a full backlog; once the broker takes no
        // more it is at its limit.
        if (!e2e::wait_until([&] { return broker_side_connections() >= base + socks.size(); },
                             std::chrono::seconds(5)))
            break;
    }
    EXPECT_GE(socks.size(), 900u);
    // A real client gets in while every half-open connection is still held open by its peer.
    client = std::make_unique<e2e::PahoClient>("mx-limits", "02112233446E");
    EXPECT_TRUE(e2e::wait_until([&] { return client->connect(); }, std::chrono::seconds(90)));
    EXPECT_TRUE(gw.running());
}

TEST_F(MxBrokerLimits, ClientsTricklingOneByteASecondAreDropped) {
    for (int i = 0; i < 50; ++i) {
        int fd = open_half(false);
        ASSERT_GE(fd, 0) << i;
        socks.push_back(fd);
    }
    // A CONNECT of 100 bytes, one byte a second: it would take well over a minute.
    const uint8_t head[] = {0x10, 100};
    std::vector<bool> dropped(socks.size(), false);
    size_t left = socks.size();
    const auto start = std::chrono::steady_clock::now();
    for (int sec = 0; left > 0 && sec < 40; ++sec) {
        for (size_t i = 0; i < socks.size(); ++i) {
            if (dropped[i]) continue;
            uint8_t b = sec < 2 ? head[sec] : 0;
            char in[16];
            ssize_t r = recv(socks[i], in, sizeof in, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                send(socks[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                dropped[i] = true;
                --left;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(left, 0u) << "clients still connected";
    // Not before their ten seconds were up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    client = std::make_unique<e2e::PahoClient>("mx-trickle", "02112233446E");
    EXPECT_TRUE(client->connect());
}

TEST_F(MxBrokerLimits, SilentConnectionsAtTheirDeadlineStallNoLoggedInClient) {
    int fd = e2e::mqtt_raw_login(1883, connect_packet());
    ASSERT_GE(fd, 0);
    const e2e::silent_flood_t f =
        e2e::silent_flood(1883, 2000, 1, [&] { return e2e::mqtt_raw_ping(fd, 20000); }, std::chrono::seconds(90));
    close(fd);
    EXPECT_GE(f.opened, 1900u);
    EXPECT_GE(f.most, 800u);
    EXPECT_TRUE(f.all_closed);
    EXPECT_EQ(f.failed, 0);
    EXPECT_LT(f.worst, std::chrono::milliseconds(2000));
    EXPECT_TRUE(gw.running());
}

}  // namespace
