// The real ORVANTIK-QUATT's built-in broker in this test's own network namespace: real clients
// (Paho C, mosquitto_pub, mosquitto_sub) log in or not, subscribe to the reply topic, publish
// commands with QoS 0, 1 and 2 and get the "Res" reply on the same connection.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "silent_flood.h"
#include "testutil/mqtt_packets.h"

using namespace std::chrono_literals;

namespace {

using e2e::sh;

using e2e::kQuick;
using e2e::kCmdTopic;
using e2e::kReplyTopic;
const std::string kSn = e2e::kTestSn;

// A Paho C client that subscribes and publishes on one connection.
struct PahoClient : e2e::PahoClient {
    explicit PahoClient(const char* id) : e2e::PahoClient(id, kSn) {}
    int connect(const char* user = nullptr, const char* pass = nullptr) { return connect_with(user, pass); }
};

class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    }
    void start(bool login_required) {
        if (!login_required)
            root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 15000ms)) << gw.output();
    }
    e2e::Root root;
    e2e::Process gw;
};

}  // namespace

TEST_F(Broker, WithoutLoginGetVersionRoundTripAtEveryQos) {
    start(false);
    PahoClient c("e2e-1");
    ASSERT_EQ(c.connect(), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(c.subscribe(kReplyTopic, 1), MQTTCLIENT_SUCCESS);
    for (int qos : {0, 1, 2}) {
        ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\",\"msgId\":\"v" + std::to_string(qos) + "\"}", qos));
        std::string reply = c.receive();
        EXPECT_EQ(c.last_topic(), kReplyTopic);
        EXPECT_EQ(reply.rfind("{\n\t\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"v" + std::to_string(qos) +
                                  "\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t{\n\t\t\"swVersion\":\t\"",
                              0),
                  0u)
            << reply;
    }
    // Unknown, case-different and reserved names get nothing; the next request is answered.
    for (const char* text : {"{\"cmd\":\"getversion\"}", "{\"cmd\":\"noSuch\"}", "{\"cmd\":\"RS485Report\"}", "oops"})
        ASSERT_TRUE(c.publish(text, 1));
    ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\"}", 1));
    std::string reply = c.receive();
    EXPECT_NE(reply.find("getVersionRes"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("msgId"), std::string::npos) << reply;
    EXPECT_EQ(c.receive(300), "");
    // mosquitto_pub at every QoS is acknowledged; mosquitto_sub may subscribe only to a reply topic.
    for (const char* q : {"0", "1", "2"})
        EXPECT_TRUE(sh(std::string("mosquitto_pub -h 127.0.0.1 -p 1883 -q ") + q + " -t " + kCmdTopic +
                       " -m '{\"cmd\":\"getVersion\"}'"))
            << q;
    for (const std::string& topic : {kReplyTopic, std::string("/client/reciver/"), std::string("#"),
                                     std::string("/other")}) {
        bool reply_topic = topic.find("/client/reciver/") != std::string::npos;
        bool denied = sh("timeout 5 mosquitto_sub -h 127.0.0.1 -p 1883 -E -t '" + topic +
                         "' 2>&1 | grep -q 'subscription requests were denied'");
        EXPECT_EQ(denied, !reply_topic) << topic;
    }
    // The test client does the same round trip on one connection.
    const e2e::ShellResult tool =
        e2e::run(std::string(ORV_MQTT_CLIENT_BIN) + " -s " + kSn + " -w 2 '{\"cmd\":\"getVersion\",\"msgId\":\"t\"}'");
    EXPECT_EQ(tool.status, 0);
    const std::string& out = tool.out;
    EXPECT_NE(out.find(kReplyTopic + " {"), std::string::npos) << out;
    EXPECT_NE(out.find("\"getVersionRes\""), std::string::npos) << out;
    EXPECT_TRUE(gw.running());
    gw.stop();
}

TEST_F(Broker, LoginRequiredByDefault) {
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start(true);
    PahoClient wrong("e2e-wrong");
    EXPECT_EQ(wrong.connect("ha-user", "nope"), 4);  // CONNACK: bad user name or password
    PahoClient c("e2e-ha");
    ASSERT_EQ(c.connect("ha-user", "ha-secret"), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(c.subscribe(kReplyTopic, 0), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\",\"msgId\":\"ha\"}", 1));
    EXPECT_NE(c.receive().find("\"msgId\":\t\"ha\""), std::string::npos);
    // Without credentials the connection is accepted and handed a login, but its commands go nowhere.
    PahoClient anon("e2e-anon");
    ASSERT_EQ(anon.connect(), MQTTCLIENT_SUCCESS);
    std::string offer = anon.receive();
    EXPECT_EQ(anon.last_topic(), "/client/reciver/");
    EXPECT_NE(offer.find("\"cmd\":\t\"discoverRes\""), std::string::npos) << offer;
    EXPECT_NE(offer.find("\"username\""), std::string::npos) << offer;
    EXPECT_NE(anon.subscribe(kReplyTopic, 0), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(anon.publish("{\"cmd\":\"getVersion\"}", 1));
    for (std::string m = anon.receive(500); !m.empty(); m = anon.receive(500))
        EXPECT_EQ(m.find("getVersionRes"), std::string::npos) << m;
    EXPECT_TRUE(sh("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u ha-user -P ha-secret -t " + kCmdTopic + " -m '{}'"));
    EXPECT_FALSE(sh("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u ha-user -P bad -t " + kCmdTopic + " -m '{}'"));
    gw.stop();
}

// A client that never reads while it keeps the broker answering (a flood of PINGREQ, each
// answered with a PINGRESP that piles up towards it) must not hold back another client: its
// answers wait in its own queue, it is closed once that overflows, and the other client's
// round trips go on meanwhile.
TEST_F(Broker, AClientThatNeverReadsHoldsBackNoOtherClient) {
    start(false);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const unsigned char connect_pkt[] = {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C,
                                         0x00, 0x06, 's', 't', 'u', 'c', 'k', '1'};
    ASSERT_EQ(send(fd, connect_pkt, sizeof connect_pkt, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof connect_pkt));
    unsigned char connack[4];
    ASSERT_EQ(recv(fd, connack, sizeof connack, MSG_WAITALL), 4);
    ASSERT_EQ(connack[3], 0);
    PahoClient other("e2e-other");
    ASSERT_EQ(other.connect(), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(other.subscribe(kReplyTopic, 0), MQTTCLIENT_SUCCESS);
    std::thread flood([&] {
        // About 1.2 MB of answers for a client that reads none of them.
        std::vector<unsigned char> burst(1200000, 0);
        for (size_t i = 0; i < burst.size(); i += 2) burst[i] = 0xC0;
        size_t off = 0;
        while (off < burst.size()) {
            ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // the broker closed it
            off += static_cast<size_t>(n);
        }
    });
    // Closed by the broker: seen without reading what it sent.
    auto closed = [&] {
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    // Round trips of the other client until the broker has closed the silent one, and a few after.
    std::chrono::milliseconds worst{0};
    int rounds = 0, after = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (after < 3 && std::chrono::steady_clock::now() < give_up) {
        if (closed()) ++after;
        const std::string id = "r" + std::to_string(rounds++);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(other.publish("{\"cmd\":\"getVersion\",\"msgId\":\"" + id + "\"}", 0));
        std::string reply;
        while (reply.find("\"" + id + "\"") == std::string::npos) {
            reply = other.receive(10000);
            ASSERT_FALSE(reply.empty()) << "no reply to " << id;
        }
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    EXPECT_EQ(after, 3) << "the silent client was never closed";
    flood.join();
    close(fd);
    // Far below the seconds a send that waits for the reader would take.
    EXPECT_LT(worst, 1500ms) << rounds << " round trips";
    // It was closed for the answers piling up, not after a wait.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/DALI/log/mqttServer.log").find("reads nothing") != std::string::npos; }, 10s))
        << root.read_file("/DALI/log/mqttServer.log");
    EXPECT_TRUE(gw.running());
    gw.stop();
}

// Two thousand connections that never send CONNECT reach their deadline together: the broker
// closes them without waiting on any of their peers, so a logged-in client's round trips go on
// (a lingering close of each froze the broker for seconds).
TEST_F(Broker, SilentConnectionsAtTheirDeadlineStallNoLoggedInClient) {
    start(false);
    int fd = e2e::mqtt_raw_login(1883, connect_packet());
    ASSERT_GE(fd, 0);
    const e2e::silent_flood_t f = e2e::silent_flood(1883, 2000, 1, [&] { return e2e::mqtt_raw_ping(fd, 20000); }, 90s);
    close(fd);
    EXPECT_GE(f.opened, 1900u);
    EXPECT_GE(f.most, 800u);  // most of them reached their deadline together
    EXPECT_TRUE(f.all_closed);
    EXPECT_EQ(f.failed, 0);
    // Well under the seconds the stall took; a loaded machine's hiccups stay far below this too.
    EXPECT_LT(f.worst, 2000ms);
    EXPECT_TRUE(gw.running());
    gw.stop();
}
