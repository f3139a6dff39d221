// What both brokers of this program take from the plain one at start-up: the listening socket
// and the copy of their topics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mqttServer/mqtt_server.h"

namespace {

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

TEST(BrokerListen, ANonBlockingReusableListenerAndAClearFailure) {
    const int fd = mqtt_listen_socket(0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int reuse = 0;
    socklen_t l = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &l);
    EXPECT_NE(reuse, 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_of(fd)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port is taken while it listens: the second broker on it gets -1, nothing left open.
    EXPECT_EQ(mqtt_listen_socket(port_of(fd)), -1);
    close(c);
    close(fd);
}

TEST(BrokerListen, TopicsAreCopiedBoundedOrLeftAlone) {
    char t[8] = "keep";
    uint8_t n = 4;
    mqtt_copy_topic(t, sizeof t, &n, nullptr, 3);
    mqtt_copy_topic(t, sizeof t, &n, "abc", 0);
    EXPECT_STREQ(t, "keep");
    EXPECT_EQ(n, 4);
    mqtt_copy_topic(t, sizeof t, &n, "/a/b", 4);
    EXPECT_STREQ(t, "/a/b");
    EXPECT_EQ(n, 4);
    mqtt_copy_topic(t, sizeof t, &n, "/0123456789/", 12);
    EXPECT_STREQ(t, "/012345");
    EXPECT_EQ(n, 7);
    mqtt_copy_topic(t, sizeof t, &n, "/x/y/z", 2);  // only len characters count
    EXPECT_STREQ(t, "/x");
    EXPECT_EQ(n, 2);
}

}  // namespace
