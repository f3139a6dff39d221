// The shared TCP server's client bound over real loopback sockets: a client that leaves frees
// its place for the next one, also when the two meet in one pass of the server thread, and at the
// bound the client silent the longest gives way to a newcomer.
#include "tcp/tcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/harness/tcp_client.h"

using namespace std::chrono_literals;

namespace {

std::mutex m;
std::condition_variable cv;
std::string handled;     // frames the server took, in order
bool hold = false;       // the next frame's handler waits until released
bool holding = false;

void on_frame(int, const char* text, size_t) {
    std::unique_lock<std::mutex> lk(m);
    handled += std::string(text) + ";";
    if (hold) {
        holding = true;
        cv.notify_all();
        cv.wait(lk, [] { return !hold; });
        holding = false;
    }
    cv.notify_all();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, limit, done);
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

class TcpLinkBound : public ::testing::Test {
protected:
    void start(int max_clients) {
        link = std::make_unique<tcp_link>(
            tcp_link_config{max_clients, 4096, 4096, 65536, false, on_frame, nullptr, nullptr});
        ASSERT_EQ(link->start(0), 0);
        port = port_of(link->listen_fd());
        std::lock_guard<std::mutex> lk(m);
        handled.clear();
        hold = false;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lk(m);
            hold = false;
        }
        cv.notify_all();
        if (link) link->stop();
    }
    static bool saw(const std::string& frame) {
        return wait_for([&] { return handled.find(frame + ";") != std::string::npos; });
    }
    std::unique_ptr<tcp_link> link;
    int port = 0;
};

TEST_F(TcpLinkBound, AClientThatLeavesMakesRoomForTheNext) {
    start(2);
    e2e::TcpClient a, b, c;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(a.send_frame("a"));
    ASSERT_TRUE(saw("a"));
    ASSERT_TRUE(b.connect(port));
    ASSERT_TRUE(b.send_frame("b"));
    ASSERT_TRUE(saw("b"));
    a.close_now();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (link->client_count() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(link->client_count(), 1);
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send_frame("c"));
    EXPECT_TRUE(saw("c"));
    EXPECT_FALSE(b.closed_by_peer(200));
}

// At the bound a newcomer is taken, and the client that has been silent the longest gives way,
// whether it spoke once long ago or never.
TEST_F(TcpLinkBound, AtTheBoundTheLongestSilentClientGivesWay) {
    start(2);
    e2e::TcpClient a, b, c, d;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(a.send_frame("a"));
    ASSERT_TRUE(saw("a"));
    ASSERT_TRUE(b.connect(port));  // never says anything
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (link->client_count() != 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(link->client_count(), 2);
    ASSERT_TRUE(a.send_frame("a2"));  // b is now the longest silent
    ASSERT_TRUE(saw("a2"));
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send_frame("c"));
    EXPECT_TRUE(saw("c"));
    EXPECT_TRUE(b.closed_by_peer(10000));
    EXPECT_FALSE(a.closed_by_peer(200));
    // Now a, which spoke before c, gives way to d.
    ASSERT_TRUE(d.connect(port));
    ASSERT_TRUE(d.send_frame("d"));
    EXPECT_TRUE(saw("d"));
    EXPECT_TRUE(a.closed_by_peer(10000));
    ASSERT_TRUE(c.send_frame("c2"));
    EXPECT_TRUE(saw("c2"));
    EXPECT_EQ(link->client_count(), 2);
}

// The server thread is held in a handler while the only client leaves and the next connects:
// its next pass sees both, and the place the first frees goes to the second.
TEST_F(TcpLinkBound, APlaceFreedInTheSamePassGoesToTheClientWaiting) {
    start(1);
    e2e::TcpClient a, b;
    ASSERT_TRUE(a.connect(port));
    {
        std::lock_guard<std::mutex> lk(m);
        hold = true;
    }
    ASSERT_TRUE(a.send_frame("a"));
    ASSERT_TRUE(wait_for([] { return holding; }));
    a.close_now();
    ASSERT_TRUE(b.connect(port));  // completed by the kernel, waiting to be accepted
    ASSERT_TRUE(b.send_frame("b"));
    {
        std::lock_guard<std::mutex> lk(m);
        hold = false;
    }
    cv.notify_all();
    EXPECT_TRUE(saw("b")) << handled;
    EXPECT_FALSE(b.closed_by_peer(200));
    EXPECT_EQ(link->client_count(), 1);
}

}  // namespace
