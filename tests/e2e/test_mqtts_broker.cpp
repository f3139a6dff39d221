// The real ORVANTIK-QUATT's TLS broker on 8883 in this test's own network namespace, with a
// throw-away self-signed certificate made by the openssl command line under the test's root:
// mosquitto clients log in with a home-automation login and get replies and reports, other logins
// are refused, openssl s_client finds only TLS 1.2 and 1.3, and a client that stops half-way
// through its handshake is dropped at the CONNECT deadline without holding up anyone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "http_tools.h"
#include "lighting_fixture.h"
#include "silent_flood.h"
#include "testutil/mqtt_packets.h"
#include "testutil/tls_client.h"

using namespace std::chrono_literals;

namespace {

using e2e::sh;

const std::string kSn = e2e::kTestSn;

// A self-signed pair for 127.0.0.1 at the places the gateway reads; the CA file of the clients.
std::string make_certificate(const e2e::Root& root) {
    root.mkdir("/DALI");
    EXPECT_TRUE(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   root.path("/DALI/server.key") + " -out " + root.path("/DALI/server.crt") + " 2>/dev/null"));
    return root.path("/DALI/server.crt");
}

std::string tls_args(const std::string& ca) { return " -h 127.0.0.1 -p 8883 --cafile " + ca + " "; }

// Connected to port on loopback; -1 when refused.
int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The peer has closed the connection (seen without reading).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// One getVersion round trip over TLS with mosquitto_rr (subscribe, publish, wait for the reply).
e2e::ShellResult tls_get_version(const std::string& ca, const std::string& login, const std::string& id) {
    return e2e::run("mosquitto_rr -V mqttv311" + tls_args(ca) + login + " -t " + e2e::kCmdTopic + " -e " +
                    e2e::kReplyTopic + " -W 10 -m '{\"cmd\":\"getVersion\",\"msgId\":\"" + id + "\"}' 2>&1");
}

class TlsBroker : public ::testing::Test {
protected:
    void SetUp() override { sh("ip link set eth0 address 00:1a:2b:3c:4d:5e"); }
    void TearDown() override {
        EXPECT_TRUE(gw.running()) << gw.output();
        gw.stop();
    }
    // The gateway with the TLS switch on (login required, as on a board).
    void start(bool tls = true) {
        if (tls) root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableMqtts\",\"deugValue\":1}]");
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, e2e::kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20s)) << gw.output();
        if (tls) {
            ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(8883); }, 20s)) << gw.output();
        }
    }
    // The switch on and a certificate or key that cannot be used: why is printed, nothing listens
    // on 8883 and the plain broker answers.
    void start_without_tls(const std::string& why) {
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableMqtts\",\"deugValue\":1},"
                                                 "{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, e2e::kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20s)) << gw.output();
        EXPECT_TRUE(e2e::wait_until([&] { return gw.output().find(why) != std::string::npos; }, 10s)) << gw.output();
        EXPECT_FALSE(e2e::tcp_listening(8883));
        e2e::ShellResult r = e2e::run("mosquitto_rr -V mqttv311 -h 127.0.0.1 -p 1883 -t " + e2e::kCmdTopic + " -e " +
                                      e2e::kReplyTopic + " -W 10 -m '{\"cmd\":\"getVersion\"}' 2>&1");
        EXPECT_NE(r.out.find("getVersionRes"), std::string::npos) << r.out;
    }
    e2e::Root root;
    e2e::Process gw;
};

}  // namespace

TEST_F(TlsBroker, HomeAutomationLoginOnlyAndItsReplies) {
    const std::string ca = make_certificate(root);
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    // A login of the ordinary discovery: good on the plain broker, not here.
    e2e::db_exec(root.path("/DALI/udpPrivatePwd.db"),
                 "create table if not exists tb_uname_pwd_time(mqttfd int, username text, passwd text, "
                 "privatePwd text, sTime int);"
                 "insert into tb_uname_pwd_time values(0, 'app-user', 'app-secret', 'PrivateKey-0001x', 0);");
    start();
    e2e::ShellResult r = tls_get_version(ca, "-u ha-user -P ha-secret", "tls-1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"tls-1\",\n\t\"gwSn\":\t\"" + kSn), std::string::npos)
        << r.out;
    // Refusals carry CONNACK code 4 (bad user name or password) and end the connection.
    struct Case {
        const char* login;
        int port;
        bool accepted;
    } cases[] = {
        {"-u ha-user -P wrong", 8883, false},       {"-u app-user -P app-secret", 8883, false},
        {"-u app-user -P app-secret", 1883, true},  {"", 8883, false},
        {"-u nobody -P ha-secret", 8883, false},    {"-u ha-user -P ha-secret", 8883, true},
    };
    for (const Case& c : cases) {
        std::string tls = c.port == 8883 ? " --cafile " + ca : "";
        e2e::ShellResult p = e2e::run("mosquitto_pub -d -h 127.0.0.1 -p " + std::to_string(c.port) + tls + " " +
                                      c.login + " -q 1 -t " + e2e::kCmdTopic + " -m '{}' 2>&1");
        EXPECT_EQ(p.status == 0, c.accepted) << c.login << " " << c.port << "\n" << p.out;
        if (!c.accepted) {
            EXPECT_NE(p.out.find("received CONNACK (4)"), std::string::npos) << c.login << "\n" << p.out;
        }
    }
    // Plain MQTT on the TLS port gets no MQTT answer at all.
    EXPECT_FALSE(sh("mosquitto_pub -h 127.0.0.1 -p 8883 -u ha-user -P ha-secret -t x -m y 2>/dev/null"));
    // The gateway goes on serving: another round trip, and the plain broker too.
    r = tls_get_version(ca, "-u ha-user -P ha-secret", "tls-2");
    EXPECT_NE(r.out.find("\"msgId\":\t\"tls-2\""), std::string::npos) << r.out;
}

// How packets fall into TLS records changes nothing: a CONNECT cut across two records with a
// remaining length over 127 (a long client identifier), two PINGREQs in one record, a SUBSCRIBE
// to any filter; a session whose first packet is not CONNECT is closed.
TEST_F(TlsBroker, PacketsAcrossAndWithinRecords) {
    make_certificate(root);
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start();
    TlsTestClient c;
    ASSERT_TRUE(c.handshake(tcp_connect(8883)));
    Bytes conn = connect_packet("ha-user", "ha-secret", true, std::string(150, 'c'));
    ASSERT_GT(conn[1] & 0x80, 0);  // two length bytes
    ASSERT_TRUE(c.write(Bytes(conn.begin(), conn.begin() + 7)));
    ASSERT_TRUE(c.write(Bytes(conn.begin() + 7, conn.end())));
    EXPECT_EQ(c.read(4, 5000), (Bytes{0x20, 0x02, 0x00, 0x00}));
    // Before any SUBSCRIBE a command is acknowledged and runs, but its reply is not sent.
    ASSERT_TRUE(c.write(publish_packet(e2e::kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"unsub\"}", 1, 3)));
    EXPECT_EQ(c.read(4, 5000), (Bytes{0x40, 0x02, 0x00, 0x03}));
    EXPECT_TRUE(c.read(1, 1500).empty());
    Bytes two_pings{0xC0, 0x00, 0xC0, 0x00};
    Bytes sub = subscribe_packet(7, {{"any/filter", 0}});
    sub.insert(sub.end(), two_pings.begin(), two_pings.end());
    ASSERT_TRUE(c.write(sub));
    EXPECT_EQ(c.read(9, 5000), (Bytes{0x90, 0x03, 0x00, 0x07, 0x00, 0xD0, 0x00, 0xD0, 0x00}));
    // A command after the SUBSCRIBE: its reply comes on the reply topic.
    ASSERT_TRUE(c.write(publish_packet(e2e::kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"raw\"}", 1, 9)));
    Bytes got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::string(got.begin(), got.end()).find("swVersion") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        Bytes more = c.read(1, 200);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x40, 0x02, 0x00, 0x09}));
    const std::string text(got.begin(), got.end());
    EXPECT_NE(text.find(e2e::kReplyTopic + "{\n\t\"cmd\":\t\"getVersionRes\""), std::string::npos) << text;

    TlsTestClient early;
    ASSERT_TRUE(early.handshake(tcp_connect(8883)));
    ASSERT_TRUE(early.write(two_pings));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(early.read(1, 5000).empty());
    EXPECT_TRUE(early.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// A TLS client that never reads while it keeps the broker answering (a flood of PINGREQ) is cut
// off once the answers waiting for it pass the plain broker's per-client bound; another client's
// round trips go on meanwhile.
TEST_F(TlsBroker, AClientThatNeverReadsIsCutOffAndHoldsBackNoOne) {
    const std::string ca = make_certificate(root);
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    TlsTestClient silent;
    ASSERT_TRUE(silent.handshake(fd));
    ASSERT_TRUE(silent.write(connect_packet("ha-user", "ha-secret", true, "silent")));
    ASSERT_EQ(silent.read(4, 5000), (Bytes{0x20, 0x02, 0x00, 0x00}));
    auto flood = std::async(std::launch::async, [&] {
        Bytes pings(16000, 0);
        for (size_t i = 0; i < pings.size(); i += 2) pings[i] = 0xC0;
        int records = 0;
        while (records < 200 && silent.write(pings)) ++records;  // 1.6 MB of answers, none read
        return records;
    });
    int rounds = 0;
    while (flood.wait_for(0s) != std::future_status::ready && rounds < 30) {
        e2e::ShellResult r = tls_get_version(ca, "-u ha-user -P ha-secret", "other-" + std::to_string(rounds));
        EXPECT_NE(r.out.find("\"msgId\":\t\"other-" + std::to_string(rounds) + "\""), std::string::npos) << r.out;
        ++rounds;
    }
    ASSERT_EQ(flood.wait_for(60s), std::future_status::ready);
    flood.get();
    EXPECT_TRUE(e2e::wait_until([&] { return closed_by_peer(fd); }, 10s));
    EXPECT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/DALI/log/mqttsServer.log").find("reads nothing") != std::string::npos; }, 10s))
        << root.read_file("/DALI/log/mqttsServer.log");
    e2e::ShellResult r = tls_get_version(ca, "-u ha-user -P ha-secret", "after");
    EXPECT_NE(r.out.find("\"msgId\":\t\"after\""), std::string::npos) << r.out;
}

TEST_F(TlsBroker, OnlyTls12And13WithoutCompression) {
    const std::string ca = make_certificate(root);
    start();
    // The client side is made willing to speak the old versions, so a refusal is the gateway's.
    auto s_client = [&](const std::string& opt) {
        return e2e::run("openssl s_client -connect 127.0.0.1:8883 -CAfile " + ca + " " + opt +
                        " -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1");
    };
    for (const char* old : {"-tls1", "-tls1_1"}) {
        e2e::ShellResult r = s_client(old);
        EXPECT_NE(r.status, 0) << old << "\n" << r.out;
        EXPECT_NE(r.out.find("alert protocol version"), std::string::npos) << old << "\n" << r.out;
        EXPECT_NE(r.out.find("no peer certificate available"), std::string::npos) << old << "\n" << r.out;
    }
    for (const char* ok : {"-tls1_2", "-tls1_3"}) {
        e2e::ShellResult r = s_client(ok);
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << ok << "\n" << r.out;
        EXPECT_EQ(r.out.find("Compression: zlib"), std::string::npos) << ok << "\n" << r.out;
    }
    EXPECT_NE(s_client("-tls1_2").out.find("Compression: NONE"), std::string::npos);
}

// Connections that stop half-way through the handshake (or never start it) hold a socket only
// until the CONNECT deadline; meanwhile a home-automation client's round trips go on.
TEST_F(TlsBroker, AStalledHandshakeIsDroppedAtTheDeadlineAndCostsNobodyAnything) {
    const std::string ca = make_certificate(root);
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start();
    // A TLS record header announcing a ClientHello, and a few of its bytes.
    const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        int fd = tcp_connect(8883);
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) {
            ASSERT_EQ(send(fd, partial, sizeof partial, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial));
        }
        stalled.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        e2e::ShellResult r = tls_get_version(ca, "-u ha-user -P ha-secret", "busy-" + std::to_string(i));
        EXPECT_NE(r.out.find("\"msgId\":\t\"busy-" + std::to_string(i) + "\""), std::string::npos) << r.out;
    }
    for (int fd : stalled) EXPECT_FALSE(closed_by_peer(fd));
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            for (int fd : stalled)
                if (!closed_by_peer(fd)) return false;
            return true;
        },
        40s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The plain broker's CONNECT deadline (10 s), not a moment sooner than a few seconds.
    EXPECT_GT(took, 5s);
    for (int fd : stalled) close(fd);
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            return e2e::count_of(root.read_file("/DALI/log/mqttsServer.log"), "no TLS handshake in time") >= 8;
        },
        10s))
        << root.read_file("/DALI/log/mqttsServer.log");
}

// Two thousand connections that never begin their handshake reach the deadline together: the
// broker closes them without waiting on their peers, and a logged-in client's round trips go on.
TEST_F(TlsBroker, SilentConnectionsAtTheirDeadlineStallNoLoggedInClient) {
    make_certificate(root);
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start();
    TlsTestClient c;
    ASSERT_TRUE(c.handshake(tcp_connect(8883)));
    ASSERT_TRUE(c.write(connect_packet("ha-user", "ha-secret", true, "pinger")));
    ASSERT_EQ(c.read(4, 10000), (Bytes{0x20, 0x02, 0x00, 0x00}));
    auto ping = [&] {
        return e2e::mqtt_ping([&](const Bytes& b) { return c.write(b); },
                              [&](Bytes& in, int ms) {
                                  Bytes got = c.read(1, ms);
                                  in.insert(in.end(), got.begin(), got.end());
                                  return !got.empty();
                              },
                              20000);
    };
    const e2e::silent_flood_t f = e2e::silent_flood(8883, 2000, 1, ping, 90s);
    EXPECT_GE(f.opened, 1900u);
    EXPECT_GE(f.most, 800u);
    EXPECT_TRUE(f.all_closed);
    EXPECT_EQ(f.failed, 0);
    EXPECT_LT(f.worst, 2000ms);
}

TEST_F(TlsBroker, MissingCertificateLeavesTheRestRunning) {
    start(false);  // the switch off: nothing listens on 8883
    EXPECT_FALSE(e2e::tcp_listening(8883));
    gw.stop();
    // The switch on without a certificate: logged, not started, the plain broker serves.
    start_without_tls("SSL_CTX_use_certificate_file failed");
    EXPECT_EQ(e2e::count_of(gw.output(), "SSL_CTX_use_certificate_file failed"), 1u);
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            return root.read_file("/DALI/log/mqttsServer.log").find("SSL_CTX_use_certificate_file failed, TLS broker not started") !=
                   std::string::npos;
        },
        10s));
}

// A key that belongs to another certificate is named as such; the plain broker serves.
TEST_F(TlsBroker, AKeyOfAnotherCertificateIsNamed) {
    make_certificate(root);
    const std::string other = root.path("/DALI/other.crt");
    ASSERT_TRUE(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=other -keyout " + root.path("/DALI/server.key") + " -out " + other + " 2>/dev/null"));
    start_without_tls("Private key does not match the certificate");
    EXPECT_EQ(gw.output().find("SSL_CTX_use_PrivateKey_file failed"), std::string::npos) << gw.output();
}

// Every server turns Nagle off on the sockets it accepts: a PUBACK and the reply leave from two
// threads as two small writes, and Nagle would hold the second until the client's delayed ACK.
TEST_F(TlsBroker, EveryAcceptedSocketSendsWithoutDelay) {
    make_certificate(root);
    start();
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(6060) && e2e::tcp_listening(8080); }, 20s))
        << gw.output();
    const std::vector<int> ports = {1883, 8883, 6060, 8080};
    std::vector<int> clients;
    for (int port : ports) clients.push_back(tcp_connect(port));
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_GE(clients[i], 0) << ports[i];
    EXPECT_EQ(e2e::tcp_delay_faults(gw.pid(), ports), "");
    for (int fd : clients) close(fd);
}

// Commands over TLS change the lights; the reply goes back over TLS to the requester alone, and
// the device report reaches the TLS subscriber as well as the plain one.
class TlsLighting : public lighting::LightingE2E {
protected:
    void prepare_root() override {
        ca = make_certificate(root);
        root.write_file("/DALI/EableDebug.json",
                        "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0},{\"debugType\":\"enableMqtts\","
                        "\"deugValue\":1}]");
    }
    std::string ca;
};

TEST_F(TlsLighting, WriteDevOverTlsIsAnsweredAndReported) {
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(8883); }, 20s));
    // A TLS subscriber that takes the first report.
    const std::string out = root.path("/tls-sub.txt");
    auto sub = std::async(std::launch::async, [&] {
        return e2e::run("stdbuf -oL mosquitto_sub -d" + tls_args(ca) + "-t " + lighting::kReplyTopic + " -C 1 -W 30 > " + out +
                        " 2>&1");
    });
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/tls-sub.txt").find("SUBACK") != std::string::npos; },
                                15s))
        << root.read_file("/tls-sub.txt");
    const std::string req =
        "{\"cmd\":\"writeDev\",\"msgId\":\"w1\",\"data\":[{\"devType\":\"0101\",\"channel\":0,\"address\":0,"
        "\"property\":[{\"dpid\":20,\"value\":true},{\"dpid\":22,\"value\":500}]}]}";
    // The requester (no login needed: this gateway requires none) asks and reads until the
    // reply; the report may come first, as it does to every subscriber.
    TlsTestClient c;
    ASSERT_TRUE(c.handshake(tcp_connect(8883)));
    ASSERT_TRUE(c.write(connect_packet("", "", false, "tls-requester")));
    ASSERT_EQ(c.read(4, 5000), (Bytes{0x20, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(c.write(subscribe_packet(1, {{lighting::kReplyTopic, 0}})));
    ASSERT_EQ(c.read(5, 5000).size(), 5u);
    ASSERT_TRUE(c.write(publish_packet(lighting::kCmdTopic, req, 1, 2)));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find("\"msgId\":\t\"w1\"") == std::string::npos && std::chrono::steady_clock::now() < until) {
        Bytes more = c.read(1, 200);
        got.append(more.begin(), more.end());
    }
    EXPECT_NE(got.find("\"cmd\":\t\"writeDevRes\",\n\t\"msgId\":\t\"w1\""), std::string::npos) << got;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) > 0; }, 10s));
    ASSERT_EQ(sub.wait_for(30s), std::future_status::ready);
    EXPECT_NE(root.read_file("/tls-sub.txt").find("\"cmd\":\"devStatus\""), std::string::npos)
        << root.read_file("/tls-sub.txt");
    // The plain subscriber has the report but not the TLS requester's reply.
    bool report = false;
    for (std::string m = client.receive(3000); !m.empty(); m = client.receive(1000)) {
        EXPECT_EQ(m.find("writeDevRes"), std::string::npos) << m;
        report = report || m.find("\"cmd\":\"devStatus\"") != std::string::npos;
    }
    EXPECT_TRUE(report);
}
