// The outgoing queue of a broker connection over a real socket pair: what the socket does not
// take waits and follows in order once the reader reads; a queue that would pass its bound keeps
// nothing of the packet; a failed socket is reported.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "mqtt/mqtt_outq.h"

namespace {

struct Pair {
    int w = -1, r = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        w = fds[0];
        r = fds[1];
        int small = 4096;
        setsockopt(w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(r, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~Pair() {
        if (w >= 0) close(w);
        if (r >= 0) close(r);
    }
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(r, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

std::vector<uint8_t> packet(uint8_t tag, size_t n) { return std::vector<uint8_t>(n, tag); }

TEST(MqttOutQueue, WhatTheSocketDoesNotTakeWaitsAndFollowsInOrder) {
    Pair p;
    mqtt_out_queue_t q(1 << 20);
    int err = 0;
    const auto a = packet('a', 300000), b = packet('b', 2), c = packet('c', 2);
    EXPECT_EQ(q.send(p.w, a.data(), a.size(), &err), MQTT_OUTQ_WAITING);
    EXPECT_GT(q.waiting(), 0u);
    EXPECT_EQ(q.send(p.w, b.data(), b.size(), &err), MQTT_OUTQ_WAITING);  // behind a, never before it
    EXPECT_EQ(q.send(p.w, c.data(), c.size(), &err), MQTT_OUTQ_WAITING);
    std::vector<uint8_t> got;
    for (int i = 0; i < 100000 && q.flush(p.w, &err) != MQTT_OUTQ_DONE; ++i) {
        auto part = p.drain();
        got.insert(got.end(), part.begin(), part.end());
    }
    auto rest = p.drain();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(q.waiting(), 0u);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(got, want);
    // With nothing waiting and room in the socket a packet goes at once.
    EXPECT_EQ(q.send(p.w, b.data(), b.size(), &err), MQTT_OUTQ_DONE);
    EXPECT_EQ(p.drain(), b);
}

TEST(MqttOutQueue, PastTheBoundNothingOfThePacketIsKeptAndAFailedSocketIsReported) {
    Pair p;
    mqtt_out_queue_t q(10000);
    int err = 0;
    const auto fill = packet('f', 200000);
    ASSERT_EQ(q.send(p.w, fill.data(), fill.size(), &err), MQTT_OUTQ_OVERFLOW);
    EXPECT_EQ(q.waiting(), 0u);
    const auto small = packet('s', 9000);
    ASSERT_EQ(q.send(p.w, small.data(), small.size(), &err), MQTT_OUTQ_WAITING);
    const size_t before = q.waiting();
    EXPECT_EQ(q.send(p.w, small.data(), small.size(), &err), MQTT_OUTQ_OVERFLOW);
    EXPECT_EQ(q.waiting(), before);
    close(p.r);
    p.r = -1;
    EXPECT_EQ(q.flush(p.w, &err), MQTT_OUTQ_ERROR);
    EXPECT_EQ(err, EPIPE);
}

}  // namespace
