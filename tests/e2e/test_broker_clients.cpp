// What clients other than a plain MQTT 3.1.1 app meet at the real ORVANTIK-QUATT's broker: an
// MQTT 5 (or any unsupported level) CONNECT is answered "unacceptable protocol version" and
// closed, a payload that is not JSON leaves one log line per client with its length only, and the
// test client orv-mqtt-client returns on the reply and names every refusal with a non-zero status.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using e2e::kQuick;
using e2e::kCmdTopic;
using e2e::kReplyTopic;
const std::string& kSn = e2e::kTestSn;
const std::string kUri = "tcp://127.0.0.1:1883";

using Shell = e2e::ShellResult;

// Runs cmd; its status and its standard output and error together.
Shell shell(const std::string& cmd) { return e2e::run(cmd + " 2>&1"); }

// A CONNECT as a client of the given protocol level sends it: MQTT 5 carries a property length
// (here 0) before its client identifier.
std::vector<uint8_t> connect_packet(const std::string& name, uint8_t level) {
    std::vector<uint8_t> body{0x00, static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), {level, 0x02, 0x00, 0x3C});
    if (level == 5) body.push_back(0x00);
    body.insert(body.end(), {0x00, 0x03, 'r', 'a', 'w'});
    // Sized once: GCC 12 takes an insert after a two-byte list for a write past its end.
    std::vector<uint8_t> p(2 + body.size());
    p[0] = 0x10;
    p[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), p.begin() + 2);
    return p;
}

// Sends packet on a fresh connection; the bytes that come back before the broker closes (or 5 s
// pass), and whether it closed.
std::vector<uint8_t> exchange(const std::vector<uint8_t>& packet, bool* closed) {
    *closed = false;
    std::vector<uint8_t> got;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        close(fd);
        return got;
    }
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            if (got.size() >= 4 && got[3] == 0x00) break;  // accepted: the broker keeps it open
            continue;
        }
        uint8_t buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    return got;
}

class BrokerClients : public ::testing::Test {
protected:
    void SetUp() override {
        shell("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    }
    void start(bool login_required) {
        if (!login_required)
            root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 15000ms)) << gw.output();
    }
    std::string client_tool(const std::string& args) const {
        return std::string(ORV_MQTT_CLIENT_BIN) + " -s " + kSn + " " + args;
    }
    e2e::Root root;
    e2e::Process gw;
};

TEST_F(BrokerClients, UnsupportedProtocolLevelGetsConnack1AndIsClosed) {
    start(false);
    struct Case {
        const char* name;
        uint8_t level;
        std::vector<uint8_t> answer;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"MQTT", 5, {0x20, 0x02, 0x00, 0x01}, true},    // MQTT 5
        {"MQTT", 6, {0x20, 0x02, 0x00, 0x01}, true},    // a level from the future
        {"MQTT", 0, {0x20, 0x02, 0x00, 0x01}, true},
        {"MQTT", 4, {0x20, 0x02, 0x00, 0x00}, false},   // MQTT 3.1.1
        {"MQIsdp", 3, {0x20, 0x02, 0x00, 0x00}, false}, // MQTT 3.1: the same packets
    };
    for (const auto& c : cases) {
        bool closed = false;
        EXPECT_EQ(exchange(connect_packet(c.name, c.level), &closed), c.answer) << int(c.level);
        EXPECT_EQ(closed, c.closed) << int(c.level);
    }
    // Real MQTT 5 clients are told why.
    Shell pub = shell("timeout 20 mosquitto_pub -V 5 -h 127.0.0.1 -p 1883 -t " + kCmdTopic + " -m '{}'");
    EXPECT_NE(pub.status, 0);
    EXPECT_NE(pub.out.find("Unsupported Protocol Version"), std::string::npos) << pub.out;
    Shell rr = shell("timeout 20 mosquitto_rr -h 127.0.0.1 -p 1883 -W 3 -t " + kCmdTopic + " -e " + kReplyTopic +
                     " -m '{\"cmd\":\"getVersion\"}'");
    EXPECT_NE(rr.status, 0);
    EXPECT_NE(rr.out.find("Unsupported Protocol Version"), std::string::npos) << rr.out;
    // Paho in MQTT 5 mode gets the refusal, not a dropped connection.
    MQTTClient_createOptions co = MQTTClient_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_5;
    MQTTClient c5;
    ASSERT_EQ(MQTTClient_createWithOptions(&c5, kUri.c_str(), "paho-v5", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co),
              MQTTCLIENT_SUCCESS);
    MQTTClient_connectOptions o5 = MQTTClient_connectOptions_initializer5;
    MQTTResponse resp = MQTTClient_connect5(c5, &o5, nullptr, nullptr);
    EXPECT_EQ(static_cast<int>(resp.reasonCode), 1);
    MQTTResponse_free(resp);
    MQTTClient_destroy(&c5);
    // The same tool in 3.1.1 mode, as the README shows it, gets its reply.
    Shell ok = shell("timeout 20 mosquitto_rr -V mqttv311 -h 127.0.0.1 -p 1883 -W 10 -t " + kCmdTopic + " -e " +
                     kReplyTopic + " -m '{\"cmd\":\"getVersion\"}'");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("getVersionRes"), std::string::npos) << ok.out;
    EXPECT_NE(root.read_file("/DALI/log/mqttServer.log").find("unsupported protocol level 5"), std::string::npos);
    EXPECT_TRUE(gw.running());
    gw.stop();
}

TEST_F(BrokerClients, PayloadThatIsNotJsonIsLoggedOncePerClientByLength) {
    start(false);
    // Client one sends three payloads that are not JSON, client two one; each then asks for the
    // version, so every earlier command has run when its reply is in.
    Shell one = shell("timeout 60 " + client_tool("-w 20 'secret-oops' 'x' 'more secret' '{\"cmd\":\"getVersion\"}'"));
    ASSERT_EQ(one.status, 0) << one.out;
    Shell two = shell("timeout 60 " + client_tool("-w 20 '{half' '{\"cmd\":\"getVersion\"}'"));
    ASSERT_EQ(two.status, 0) << two.out;
    const std::string line = "mqtt payload not JSON fd:";
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/DALI/log/gateway.log").find(",len:5") != std::string::npos; },
                                15000ms))
        << root.read_file("/DALI/log/gateway.log");
    const std::string log = root.read_file("/DALI/log/gateway.log");
    EXPECT_EQ(e2e::count_of(log, line), 2u) << log;
    EXPECT_EQ(e2e::count_of(log, ",len:11"), 1u) << log;  // client one: its first, by length
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("{half"), std::string::npos);
    gw.stop();
}

TEST_F(BrokerClients, TestClientReturnsOnTheReplyAndNamesRefusals) {
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start(true);
    // Answered: it returns as soon as its reply is in, well inside its 10-minute wait (the
    // timeout would end it otherwise), with status 0.
    Shell ok = shell("timeout 120 " + client_tool("-u ha-user -P ha-secret -w 600 -c "
                                                  "'{\"cmd\":\"getVersion\",\"msgId\":\"m1\"}'"));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find(kReplyTopic + " {\"cmd\":\"getVersionRes\",\"msgId\":\"m1\""), std::string::npos) << ok.out;
    // A request whose reply has another name (the restore's URL comes as "exportGatewayDataRes"):
    // that reply answers it, as the README's restore step expects.
    Shell restore = shell("timeout 120 " + client_tool("-u ha-user -P ha-secret -w 20 -c "
                                                       "'{\"cmd\":\"importGatewayData\"}'"));
    EXPECT_EQ(restore.status, 0) << restore.out;
    EXPECT_NE(restore.out.find("{\"cmd\":\"exportGatewayDataRes\""), std::string::npos) << restore.out;
    // A wrong password: the CONNACK code in words.
    Shell bad = shell("timeout 60 " + client_tool("-u ha-user -P wrong '{\"cmd\":\"getVersion\"}'"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("bad user name or password (4)"), std::string::npos) << bad.out;
    // No credentials while a login is required: connected, but the subscription is refused.
    Shell anon = shell("timeout 60 " + client_tool("'{\"cmd\":\"getVersion\"}'"));
    EXPECT_EQ(anon.status, 1);
    EXPECT_NE(anon.out.find("refused"), std::string::npos) << anon.out;
    // A reply that refuses ("ack": false) is printed, named and status 1.
    Shell refused = shell("timeout 60 " + client_tool("-u ha-user -P ha-secret -w 20 -c "
                                                      "'{\"cmd\":\"updateTimeZone\",\"msgId\":\"z1\",\"timezone\":\"Nowhere\"}'"));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("\"ack\":false"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("updateTimeZoneRes refused"), std::string::npos) << refused.out;
    // An unknown command gets no reply: status 3 after the wait.
    Shell none = shell("timeout 60 " + client_tool("-u ha-user -P ha-secret -w 1 '{\"cmd\":\"noSuch\"}'"));
    EXPECT_EQ(none.status, 3) << none.out;
    EXPECT_NE(none.out.find("no noSuchRes reply"), std::string::npos) << none.out;
    // Nothing listens: Paho's reason, status 1.
    Shell down = shell("timeout 60 " + client_tool("-p 1 '{\"cmd\":\"getVersion\"}'"));
    EXPECT_EQ(down.status, 1) << down.out;
    EXPECT_NE(down.out.find("refused:"), std::string::npos) << down.out;
    gw.stop();
}

}  // namespace
