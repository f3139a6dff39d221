// Single-bus broker driven over socket pairs: login, acknowledgements, subscriptions, commands,
// replies to one client and broadcasts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/login.h"
#include "common/common.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_packets.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"

namespace {

// The tests play MQTT clients by writing raw packets into one end of a socket pair, whose other
// end the broker adopts, and compare the bytes that come back. Commands and generated logins leave
// the broker through hooks that append to two shared vectors, guarded by one mutex because the
// broker works on a thread of its own. A test therefore waits for a command to be recorded before
// it inspects the vector. The fixture empties both vectors and sets up the broker for each test,
// and a derived fixture turns on the login check.
std::mutex g_mu;
std::vector<std::pair<int, std::string>> g_cmds;
std::vector<std::pair<int, std::string>> g_announced;

// Copies the payload into a std::string, so the record outlives the broker's buffer. It relies on
// the terminator and ignores the length argument.
void record_cmd(int client, const char* payload, int) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_cmds.emplace_back(client, payload);
}
// Both buffers need room for eight bytes, seven letters and the terminator. The fixed values let a
// test log in later with the login that was handed out.
void fixed_login(char* u, char* p) {
    std::strcpy(u, "genuser");
    std::strcpy(p, "genpass");
}
void record_announce(int client, const mqtt_user_passwd_t& l) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_announced.emplace_back(client, l.username);
}

// Fields follow the order MQTT demands: protocol name, level, flags, keep-alive (60 s), client id,
// then user name and password. Level 4 is MQTT 3.1.1.
Bytes connect_pkt(const char* user = nullptr, const char* pass = nullptr, uint8_t level = 4) {
    Bytes b = str16("MQTT");
    // The flags must announce exactly the fields appended below. Clean session alone gives 0x02;
    // with user name and password it is 0x02 + 0x80 + 0x40 = 0xC2.
    uint8_t flags = 0x02 | (user ? 0x80 : 0) | (pass ? 0x40 : 0);
    b.insert(b.end(), {level, flags, 0, 60});
    auto id = str16("t");
    b.insert(b.end(), id.begin(), id.end());
    if (user) {
        auto u = str16(user);
        b.insert(b.end(), u.begin(), u.end());
    }
    if (pass) {
        auto p = str16(pass);
        b.insert(b.end(), p.begin(), p.end());
    }
    return packet(0x10, b);
}
// One client end of a socket pair adopted by the broker.
struct Peer {
    int fd = -1;
    int client = -1;
    Peer() {
        int sv[2];
        // EXPECT is needed here because a fatal ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        client = mqtt_server_adopt(sv[1]);
    }
    ~Peer() {
        // A test that closes fd itself must set it to -1, otherwise this would close a descriptor
        // number that may already belong to another connection.
        if (fd >= 0) close(fd);
    }
    void send(const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Exactly n bytes, or fewer when the deadline passes or the broker closes the connection.
    Bytes read(size_t n, int ms = 5000) {
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            // The time left is worked out again on each pass, so the deadline covers the whole
            // read and not each piece that arrives.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            uint8_t buf[4096];
            // Asking for no more than is still missing leaves the bytes of a following packet in
            // the socket for the next read.
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // True when the broker closed this connection within the deadline.
    bool closed(int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                uint8_t b;
                // Only a result of 0 means the other side hung up. A pending byte is taken and
                // dropped, so unread answers do not hide the close behind them.
                if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) return true;
            }
        }
        return false;
    }
    void connect_ok() {
        send(connect_pkt());
        // CONNACK with return code 0, meaning accepted. Reading it here also means later reads
        // start at the next answer.
        ASSERT_EQ(read(4), (Bytes{0x20, 2, 0, 0}));
    }
};

const std::string kReply = reply_topic("SN0001");
const std::string kCmd = cmd_topic("SN0001");

// Polls every 2 ms for up to five seconds and returns true at n or more, so a test that needs an
// exact count must check it separately. The lock is released before the sleep so that the hook can
// append.
bool wait_cmds(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            if (g_cmds.size() >= n) return true;
        }
        usleep(2000);
    }
    return false;
}

class MxBroker : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_cmds.clear();
            g_announced.clear();
        }
        logFrameInit();
        gloable_username_passwd_init();
        std::strcpy(mqtt_server_public.clientNoSnSubTopic, "/client/reciver/");
        // Must equal the length of the topic copied above, which is 16 characters with both outer
        // slashes.
        mqtt_server_public.clientNoSnTopicLen = 16;
        mqtt_command_handler_set(record_cmd);
        // Both hooks are in place before the broker is initialised and before a peer connects, so
        // no command or login can go unrecorded.
        mqtt_login_hooks_set(fixed_login, record_announce);
        ASSERT_EQ(mqtt_server_init(0, kReply.c_str(), static_cast<int>(kReply.size()), kCmd.c_str(), static_cast<int>(kCmd.size())), 0);
    }
    void TearDown() override {
        sqlite3_close_v2(passwdSql);
        // Cleared so that the next test cannot pick up a closed handle.
        passwdSql = nullptr;
    }
    // As a member it is destroyed after TearDown, so the database is closed while its directory
    // still exists.
    TempRoot root;
};

TEST_F(MxBroker, PublishOnAnyTopicRunsAndAcknowledgesByQos) {
    Peer c;
    c.connect_ok();
    // PINGREQ and a PUBLISH in one segment are both handled.
    Bytes two{0xC0, 0x00};
    auto pub = publish_packet("/any/topic", "{\"cmd\":\"getVersion\"}");
    two.insert(two.end(), pub.begin(), pub.end());
    c.send(two);
    // PINGRESP. The QoS 0 publish in the same segment gets no answer of its own.
    EXPECT_EQ(c.read(2), (Bytes{0xD0, 0x00}));
    ASSERT_TRUE(wait_cmds(1));
    c.send(publish_packet("/x", "q1", 1, 0x1234));
    // PUBACK repeats the packet id high byte first, so 0x1234 comes back as 0x12, 0x34.
    EXPECT_EQ(c.read(4), (Bytes{0x40, 2, 0x12, 0x34}));
    c.send(publish_packet("/x", "q2", 2, 0x0102));
    EXPECT_EQ(c.read(4), (Bytes{0x50, 2, 0x01, 0x02}));
    // PUBREL carries the fixed flag bits 0010, hence 0x62 and not 0x60. It completes the QoS 2
    // exchange: PUBLISH, PUBREC (0x50), PUBREL, PUBCOMP (0x70).
    c.send(packet(0x62, {0x01, 0x02}));
    EXPECT_EQ(c.read(4), (Bytes{0x70, 2, 0x01, 0x02}));
    ASSERT_TRUE(wait_cmds(3));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_cmds[0], std::make_pair(c.client, std::string("{\"cmd\":\"getVersion\"}")));
    EXPECT_EQ(g_cmds[2].second, "q2");
}

TEST_F(MxBroker, TopicOfMoreThan1024BytesIsNeitherAcknowledgedNorRun) {
    Peer c;
    c.connect_ok();
    c.send(publish_packet(std::string(1025, 't'), "long", 1, 7));
    c.send(publish_packet(std::string(1024, 't'), "ok", 1, 8));
    // The first acknowledgement to arrive is for id 8, which shows that id 7 got none and that the
    // connection survived the refused topic.
    EXPECT_EQ(c.read(4), (Bytes{0x40, 2, 0, 8}));
    ASSERT_TRUE(wait_cmds(1));
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_EQ(g_cmds.size(), 1u);
    EXPECT_EQ(g_cmds[0].second, "ok");
}

// An accepted filter is answered with SUBACK (0x90), packet id 1 and return code 1. A refused one
// gets UNSUBACK (0xB0) with the packet id alone, and not a SUBACK failure code.
TEST_F(MxBroker, OnlyReplyTopicsCanBeSubscribed) {
    struct Case {
        std::string filter;
        Bytes answer;
    } cases[] = {
        {kReply + "#", {0x90, 3, 0, 1, 1}},
        {"/client/reciver/", {0x90, 3, 0, 1, 1}},
        {"/other/topic", {0xB0, 2, 0, 1}},
        {"/SN0001/client/", {0xB0, 2, 0, 1}},
    };
    for (const auto& k : cases) {
        Peer c;
        c.connect_ok();
        c.send(subscribe_packet(1, {{k.filter, 0}}));
        EXPECT_EQ(c.read(k.answer.size()), k.answer) << k.filter;
    }
}

TEST_F(MxBroker, PacketsBeforeConnectAndUnknownLevelsCloseTheConnection) {
    Peer early;
    early.send(Bytes{0xC0, 0x00});
    EXPECT_TRUE(early.closed());
    Peer v5;
    v5.send(connect_pkt(nullptr, nullptr, 5));
    // Return code 1 stands for an unacceptable protocol level. It must arrive before the
    // connection is closed.
    EXPECT_EQ(v5.read(4), (Bytes{0x20, 2, 0, 1}));
    EXPECT_TRUE(v5.closed());
    // A huge packet before CONNECT is refused without buffering it.
    Peer big;
    // FF FF 7F decodes to 127 + 127 * 128 + 127 * 16384 = 2097151 bytes. No body follows, so the
    // broker has to decide from the header alone.
    big.send(Bytes{0x10, 0xFF, 0xFF, 0x7F});
    EXPECT_TRUE(big.closed());
}

TEST_F(MxBroker, ReplyGoesOnlyToTheClientThatAsked) {
    Peer a, b;
    a.connect_ok();
    b.connect_ok();
    EXPECT_GT(mqtt_publish_with_qos(a.client, kReply.c_str(), "ra", 2, 0, 0), 0);
    auto pkt = mqtt_build_publish(kReply.c_str(), kReply.size(), reinterpret_cast<const uint8_t*>("ra"), 2, 0, 0, 0);
    EXPECT_EQ(a.read(pkt.size()), pkt);
    int gone = a.client;
    close(a.fd);
    a.fd = -1;
    // The next connection may get the same descriptor; the late reply still reaches nobody.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The broker notices the hang-up on its own thread, so sends may still succeed for a moment.
    // The loop repeats until one fails or five seconds pass.
    while (mqtt_publish_with_qos(gone, kReply.c_str(), "late", 4, 0, 0) >= 0 && std::chrono::steady_clock::now() < end)
        usleep(5000);
    Peer c;
    c.connect_ok();
    // Client numbers must differ even if the descriptor is reused, because that is what keeps a
    // late reply from reaching the newcomer.
    EXPECT_NE(c.client, gone);
    EXPECT_EQ(mqtt_publish_with_qos(gone, kReply.c_str(), "late", 4, 0, 0), -1);
    EXPECT_TRUE(c.read(1, 200).empty());
    EXPECT_TRUE(b.read(1, 200).empty());
}

// A client that never reads while the broker keeps answering it (a flood of PINGREQ) does not
// hold up the broker thread: its answers wait in its own queue, it is closed once that
// overflows, and another client's command runs meanwhile.
TEST_F(MxBroker, AClientThatNeverReadsHoldsUpNoOtherClient) {
    Peer silent, other;
    silent.connect_ok();
    other.connect_ok();
    int small = 4096;
    setsockopt(silent.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The blocking send can stall once the broker stops taking input, so it needs its own thread
    // while this one times the other client.
    std::thread flood([&] {
        Bytes burst(1200000, 0);
        // Every second byte stays 0, which makes 600000 PINGREQ packets of C0 00, each calling for
        // a two-byte answer.
        for (size_t i = 0; i < burst.size(); i += 2) burst[i] = 0xC0;
        size_t off = 0;
        while (off < burst.size()) {
            // MSG_NOSIGNAL turns a send to a closed socket into an error; without it SIGPIPE would
            // end the whole test program.
            ssize_t n = ::send(silent.fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // closed by the broker
            off += static_cast<size_t>(n);
        }
    });
    auto is_closed = [&] {
        // POLLRDHUP reports the hang-up while answers are still unread, so the check never has to
        // read from the silent client.
        pollfd p{silent.fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    std::chrono::milliseconds worst{0};
    size_t runs = 0;
    int after = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until three commands have been sent after the close was seen, so serving the other
    // client is measured before and after it.
    while (after < 3 && std::chrono::steady_clock::now() < give_up) {
        if (is_closed()) ++after;
        const auto t0 = std::chrono::steady_clock::now();
        other.send(publish_packet("/any", "{\"cmd\":\"x\"}", 0, 0));
        ASSERT_TRUE(wait_cmds(++runs));
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    flood.join();
    EXPECT_EQ(after, 3) << "the silent client was never closed";
    // Far below the seconds a send that waits for the reader would take.
    EXPECT_LT(worst, std::chrono::milliseconds(1500)) << runs << " commands";
}

TEST_F(MxBroker, BroadcastReachesSubscribedClientsOnly) {
    Peer sub, plain;
    sub.connect_ok();
    plain.connect_ok();
    sub.send(subscribe_packet(3, {{kReply, 0}}));
    // Taking the SUBACK first makes sure the subscription exists before the broadcast and leaves
    // the next read to start at the PUBLISH.
    ASSERT_EQ(sub.read(5).size(), 5u);
    std::string big(20000, 'x');  // three remaining-length bytes
    ASSERT_EQ(mqtt_publish(kReply.c_str(), big.c_str(), static_cast<int>(big.size()), 0, 1), 1);
    // Type byte, three length bytes, topic length, topic, packet id and payload. The packet id is
    // there because the message goes out with QoS 1, which 0x32 confirms.
    auto got = sub.read(1 + 3 + 2 + kReply.size() + 2 + big.size());
    ASSERT_EQ(got.size(), 1 + 3 + 2 + kReply.size() + 2 + big.size());
    EXPECT_EQ(got[0], 0x32);
    // A set top bit in a length byte means another follows, so it is set in got[2] and clear in
    // got[3], the last one.
    EXPECT_EQ(got[3] & 0x80, 0);
    EXPECT_NE(got[2] & 0x80, 0);
    EXPECT_TRUE(plain.read(1, 200).empty());
}

// With this flag set the broker checks logins. It is global, so TearDown clears it again;
// otherwise later tests that connect without credentials would have their commands ignored.
class MxBrokerLogin : public MxBroker {
protected:
    void SetUp() override {
        MxBroker::SetUp();
        function_infor.enable_udp_encrpyt.store(1);
    }
    void TearDown() override {
        function_infor.enable_udp_encrpyt.store(0);
        MxBroker::TearDown();
    }
};

TEST_F(MxBrokerLogin, StoredLoginIsCheckedAndAWrongOneRefused) {
    mqtt_user_passwd_t l{};
    std::strcpy(l.username, "user1");
    std::strcpy(l.passwd, "secret1");
    std::strcpy(l.privatePwd, "p");
    ASSERT_EQ(insert_username_pwd_db(&l), 0);
    Peer bad;
    bad.send(connect_pkt("user1", "wrong"));
    // Return code 4 means a bad user name or password. A user name sent without a password gets
    // the same code below.
    EXPECT_EQ(bad.read(4), (Bytes{0x20, 2, 0, 4}));
    EXPECT_TRUE(bad.closed());
    Peer nopass;
    nopass.send(connect_pkt("user1"));
    EXPECT_EQ(nopass.read(4), (Bytes{0x20, 2, 0, 4}));
    Peer good;
    good.send(connect_pkt("user1", "secret1"));
    EXPECT_EQ(good.read(4), (Bytes{0x20, 2, 0, 0}));
    good.send(publish_packet("/c", "run"));
    ASSERT_TRUE(wait_cmds(1));
}

TEST_F(MxBrokerLogin, ClientWithoutCredentialsGetsALoginAndIsClosedAfterItsGrace) {
    Peer c;
    c.send(connect_pkt());
    EXPECT_EQ(c.read(4), (Bytes{0x20, 2, 0, 0}));
    c.send(publish_packet("/c", "ignored"));
    c.send(Bytes{0xC0, 0});
    // Packets of one connection are handled in order, so this PINGRESP proves the publish before
    // it was already dealt with when the list is checked for being empty.
    EXPECT_EQ(c.read(2), (Bytes{0xD0, 0}));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_TRUE(g_cmds.empty());
        ASSERT_EQ(g_announced.size(), 1u);
        EXPECT_EQ(g_announced[0], std::make_pair(c.client, std::string("genuser")));
    }
    mqtt_user_passwd_t l{};
    std::strcpy(l.username, "genuser");
    std::strcpy(l.passwd, "genpass");
    EXPECT_EQ(find_username_passwd(&l, 1), 0);
    // Each call stands for one period and announces the login again. The client survives
    // MQTT_NOPWD_PERIODS calls and is closed by the next, which announces nothing, hence 1 +
    // MQTT_NOPWD_PERIODS announcements in total.
    for (int i = 0; i < MQTT_NOPWD_PERIODS; ++i) clear_client_nopwd();
    EXPECT_FALSE(c.closed(200));
    clear_client_nopwd();
    EXPECT_TRUE(c.closed());
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_announced.size(), 1u + MQTT_NOPWD_PERIODS);
    }
    EXPECT_NE(find_username_passwd(&l, 1), 0);  // its generated login went with it
}

TEST_F(MxBrokerLogin, GivenLoginStaysUsableAfterTheClientHangsUp) {
    {
        // The inner block ends this connection through the destructor. Hanging up keeps the
        // generated login, whereas running out of the grace time removes it.
        Peer c;
        c.send(connect_pkt());
        EXPECT_EQ(c.read(4), (Bytes{0x20, 2, 0, 0}));
        ASSERT_EQ(mqtt_publish_with_qos(c.client, kReply.c_str(), "x", 1, 0, 0) > 0, true);
    }
    Peer again;
    again.send(connect_pkt("genuser", "genpass"));
    EXPECT_EQ(again.read(4), (Bytes{0x20, 2, 0, 0}));
    again.send(publish_packet("/c", "run"));
    ASSERT_TRUE(wait_cmds(1));
}

}  // namespace
