// The built-in broker in-process on a loopback port, driven by raw MQTT bytes (exact
// acknowledgements, malformed packets), by mosquitto_pub/mosquitto_sub and by a Paho C client.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/login.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device_report.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "platform/command.h"
#include "testutil/temp_root.h"
#include "udp/udp.h"
#include "platform/text.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// ---- generated logins and their announcement, as the UDP protocol would give them ----

std::atomic<int> generated{0};

// Numbered pairs such as gen-3 and pw-3 let a test that has seen the announced user name derive
// the password that belongs to it.
void fake_make_login(char* username, char* passwd) {
    int n = ++generated;
    snprintf(username, 64, "gen-%d", n);
    snprintf(passwd, 128, "pw-%d", n);
}

// The announcement holds the user name and no password. It goes to the topic without a serial
// number, which tests use to recognise it.
void fake_announce(int client, const mqtt_user_passwd_t& login) {
    std::string text = std::string("{\"cmd\":\"discoverRes\",\"user\":\"") + login.username + "\"}";
    MqttSendPublishMessage(client, text.c_str(), static_cast<int>(text.size()), mqtt_server_public.clientNoSnSubTopic,
                           mqtt_server_public.clientNoSnTopicLen);
}

const char* kSn = "A1B2C3D4E5F6";
// The broker is started with these two topics: commands are accepted on the first, and replies and
// reports go out on the second.
const std::string kCmdTopic = std::string("/") + kSn + "/server/publish/";
const std::string kReplyTopic = std::string("/") + kSn + "/client/reciver/";

// Stays 0 until the broker is listening; from then on SetUpTestSuite returns early and RawClient
// connects to this port.
int broker_port = 0;
TempRoot* root = nullptr;

// ---- a recording command handler for tests that look at what the worker receives ----

std::mutex rec_mutex;
// Wakes both the handler when hold_worker is cleared and wait_received when an entry is added.
std::condition_variable rec_cond;
std::vector<std::pair<int, std::string>> received;
std::atomic<bool> hold_worker{false};

// Goes up before the handler can block, so it shows that the worker has taken a command that is
// not in received yet. Tests compare it with a value read earlier because it is not reset.
std::atomic<int> handler_entries{0};

// Stands in for the dispatcher and keeps the connection number and text of each command in the
// order the worker delivers them. While hold_worker is set it blocks the worker, which is how a
// test fills the queue behind it.
int recording_handler(int client, const char* payload, int) {
    ++handler_entries;
    std::unique_lock<std::mutex> lk(rec_mutex);
    // The mutex is free during this wait, so the test thread can lock it to clear hold_worker.
    rec_cond.wait(lk, [] { return !hold_worker.load(); });
    received.emplace_back(client, payload);
    rec_cond.notify_all();
    return 0;
}

// Waits for at least n entries since the last clear. Tests also use it the other way round: false
// after a short time means that no command got through.
bool wait_received(size_t n, std::chrono::milliseconds t = 3000ms) {
    std::unique_lock<std::mutex> lk(rec_mutex);
    return rec_cond.wait_for(lk, t, [&] { return received.size() >= n; });
}

// An MQTT string: two length bytes, high byte first, then the text. "MQTT" becomes 00 04 followed
// by its four letters.
Bytes str16(const std::string& s) {
    Bytes b{static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size() & 0xFF)};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Puts the fixed header in front of a body. The length goes out seven bits at a time, lowest
// first, with the top bit set while more follow: 300 gives 300 % 128 = 44 and 300 / 128 = 2, so
// the bytes are AC 02.
Bytes packet(uint8_t first, const Bytes& body) {
    Bytes out{first};
    size_t len = body.size();
    // The loop runs at least once, because an empty body still needs its one length byte of 0.
    do {
        uint8_t b = len % 128;
        len /= 128;
        if (len) b |= 0x80;
        out.push_back(b);
    } while (len);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes connect_packet(const std::string& user = "", const std::string& pass = "", bool has_user = false) {
    // Starts with the clean-session bit; 0x80 announces a user name and 0x40 a password. With an
    // empty password neither the bit nor the field is sent, so such a login carries a user name
    // alone.
    uint8_t flags = 0x02;
    if (has_user) flags |= 0x80;
    if (has_user && !pass.empty()) flags |= 0x40;
    Bytes body = str16("MQTT");
    // Protocol level 4, which is MQTT 3.1.1, then the flags and a keep-alive of 60 seconds in two
    // bytes. The client identifier, user name and password must follow in this order.
    body.insert(body.end(), {4, flags, 0, 60});
    Bytes cid = str16("raw");
    body.insert(body.end(), cid.begin(), cid.end());
    if (has_user) {
        Bytes u = str16(user);
        body.insert(body.end(), u.begin(), u.end());
    }
    if (has_user && !pass.empty()) {
        Bytes p = str16(pass);
        body.insert(body.end(), p.begin(), p.end());
    }
    return packet(0x10, body);
}

Bytes publish_packet(const std::string& topic, const std::string& payload, int qos, uint16_t id) {
    Bytes body = str16(topic);
    // A QoS 0 PUBLISH has no identifier, so id is ignored then; the payload follows the topic
    // directly.
    if (qos) body.insert(body.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
    body.insert(body.end(), payload.begin(), payload.end());
    // The QoS sits in bits 1 and 2 of the first byte: QoS 1 gives 0x32 and QoS 2 gives 0x34.
    return packet(static_cast<uint8_t>(0x30 | (qos << 1)), body);
}

// Each filter is a length-prefixed string followed by one byte of requested QoS. Values above 2
// are written as given, which lets a test send an invalid request.
Bytes subscribe_packet(uint16_t id, std::initializer_list<std::pair<std::string, uint8_t>> filters) {
    Bytes body{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    for (const auto& f : filters) {
        Bytes s = str16(f.first);
        body.insert(body.end(), s.begin(), s.end());
        body.push_back(f.second);
    }
    // SUBSCRIBE is type 8, and the protocol requires its low four bits to be 0010.
    return packet(0x82, body);
}

// A raw MQTT connection: sends bytes, reads whole packets.
class RawClient {
public:
    explicit RawClient(int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer is set before connect because TCP settles its window scaling while
        // connecting. A small buffer makes the broker's sends fill up early.
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(broker_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is kept instead of asserted, since a constructor cannot hold a fatal
        // assertion; tests can ask ok.
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    void hangup() {
        close(fd_);
        // Marks the socket as closed, so the destructor does not close a number that the kernel
        // may have given to someone else by then.
        fd_ = -1;
    }
    // Next whole packet, or empty on time-out or close.
    Bytes next(std::chrono::milliseconds t = 2000ms) {
        // One deadline covers the whole packet, however many reads it takes, so bytes that trickle
        // in do not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            size_t total = 0, header = 0;
            // Buffered bytes are tried before the socket is read: one recv may bring several
            // packets, and the later ones are returned by the following calls.
            if (mqtt_frame_length(buf_.data(), buf_.size(), &total, &header) == 1 && buf_.size() >= total) {
                Bytes p(buf_.begin(), buf_.begin() + static_cast<long>(total));
                // Just the returned packet is removed; the start of the next one stays for the
                // next call.
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(total));
                return p;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            uint8_t tmp[4096];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            // Zero is an orderly close and a negative result an error; both count as closed. A
            // time-out returns above without setting the flag, which lets closed_by_peer tell the
            // two apart.
            if (n <= 0) {
                closed_ = true;
                return {};
            }
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    // True once the broker has closed the connection.
    bool closed_by_peer(std::chrono::milliseconds t = 2000ms) {
        // Packets that arrive while waiting are read and thrown away, so a test must fetch those
        // it wants to check first.
        auto deadline = std::chrono::steady_clock::now() + t;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) next(50ms);
        return closed_;
    }
    void connect_ok(const std::string& user = "", const std::string& pass = "", bool has_user = false) {
        send(connect_packet(user, pass, has_user));
        // CONNACK with no session present and return code 0. Reading it here means the next packet
        // a test fetches is the first one after the login.
        EXPECT_EQ(next(), (Bytes{0x20, 0x02, 0x00, 0x00}));
    }
    void subscribe_reply(uint8_t qos = 0) {
        send(subscribe_packet(1, {{kReplyTopic, qos}}));
        // SUBACK for identifier 1 with the granted QoS as its single code; the grant is expected
        // to equal the request.
        EXPECT_EQ(next(), (Bytes{0x90, 0x03, 0x00, 0x01, qos}));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    Bytes buf_;
};

// Polls every 10 ms for events that have no condition variable to wait on, such as the broker
// noticing a hang-up. The check after the loop covers the last sleep.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds t = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

bool no_clients() {
    // The broker's threads add and remove records, so the map is looked at under its mutex.
    std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
    return mqtt_server_public.socket_record.empty();
}

// Gives the application text of a PUBLISH. The first check compares the packet type in the high
// four bits with 3, so acknowledgements and an empty result of next give an empty string.
std::string publish_payload(const Bytes& p) {
    size_t total = 0, header = 0;
    if (p.empty() || (p[0] >> 4) != 3 || mqtt_frame_length(p.data(), p.size(), &total, &header) != 1) return "";
    mqtt_publish_in_t in;
    if (mqtt_parse_publish(p[0], p.data() + header, total - header, &in) != 0) return "";
    return std::string(reinterpret_cast<const char*>(in.payload), in.payload_len);
}

// The topic as text, or empty when the packet is incomplete or does not parse.
std::string publish_topic(const Bytes& p) {
    size_t total = 0, header = 0;
    if (p.empty() || mqtt_frame_length(p.data(), p.size(), &total, &header) != 1) return "";
    mqtt_publish_in_t in;
    if (mqtt_parse_publish(p[0], p.data() + header, total - header, &in) != 0) return "";
    return std::string(reinterpret_cast<const char*>(in.topic), in.topic_len);
}

// The broker runs on until the process ends; its files go when every test is done.
struct RootCleanup : ::testing::Environment {
    void TearDown() override {
        delete root;
        root = nullptr;
    }
};
// Google Test owns the object and calls its TearDown after the last test, so the temporary root
// outlives every suite that uses the broker.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// Brings up one broker for the process and puts the shared switches back before each test. Tests
// talk to it through sockets and look at the commands that reach recording_handler.
class Broker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!root) {
            root = new TempRoot();
            root->mkdir("/DALI");
        }
        // Dispatcher derives from this class and runs this set-up as its own suite, so a broker
        // that is already listening is kept.
        if (broker_port) return;
        // Serial and versions are fixed, because kVersionReply and the other exact replies contain
        // them.
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kSn);
        snprintf(board_common_infor.cpu_s_ver, sizeof board_common_infor.cpu_s_ver, "1.2.3");
        snprintf(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, "4.5");
        // The login store is prepared before the server can accept a client that needs it.
        gloable_username_passwd_init();
        mqtt_login_hooks_set(fake_make_login, fake_announce);
        // Port 0 asks the kernel for a free port; the chosen one is read back from the listening
        // socket below.
        ASSERT_EQ(mqtt_server_init(0, kReplyTopic.c_str(), static_cast<uint8_t>(kReplyTopic.size()), kCmdTopic.c_str(),
                                   static_cast<uint8_t>(kCmdTopic.size())),
                  0);
        snprintf(mqtt_server_public.clientNoSnSubTopic, sizeof mqtt_server_public.clientNoSnSubTopic,
                 "/client/reciver/");
        // Must equal the length of the text stored just above, "/client/reciver/", which has 16
        // characters.
        mqtt_server_public.clientNoSnTopicLen = 16;
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(mqtt_server_public.serverSockFd, reinterpret_cast<sockaddr*>(&a), &l);
        broker_port = ntohs(a.sin_port);
    }
    void SetUp() override {
        // Tests that need logins switch this on themselves; resetting it here keeps the switch
        // from leaking into the next test.
        function_infor.enable_udp_encrpyt = 0;
        mqtt_command_handler_set(recording_handler);
        std::lock_guard<std::mutex> lk(rec_mutex);
        received.clear();
    }
    void TearDown() override {
        // Lets go of a worker that a test left blocked, including a test that ended early on a
        // failed assertion.
        hold_worker = false;
        rec_cond.notify_all();
        // Let the broker see the hang-ups of this test's clients before the next one starts.
        wait_for(no_clients);
    }
};

// Checks the reply for each QoS and that the two identifier bytes do not end up in the payload
// text.
TEST_F(Broker, CommandPublishAcknowledgedPerQosWithPayloadAfterIdentifier) {
    RawClient c;
    ASSERT_TRUE(c.ok());
    c.connect_ok();
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q0\"}", 0, 0));
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q1\"}", 1, 0x1234));
    // QoS 0 gets no answer, so the first packet back is the PUBACK of the second PUBLISH, with
    // identifier 0x1234.
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x12, 0x34}));
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"q2\"}", 2, 0x0102));
    // QoS 2 is answered by PUBREC (0x50); PUBREL (0x62) from the client is then answered by
    // PUBCOMP (0x70), all with the same identifier.
    EXPECT_EQ(c.next(), (Bytes{0x50, 0x02, 0x01, 0x02}));
    // The command ran without waiting for PUBREL; PUBREL still completes the exchange.
    ASSERT_TRUE(wait_received(3));
    c.send(packet(0x62, {0x01, 0x02}));
    EXPECT_EQ(c.next(), (Bytes{0x70, 0x02, 0x01, 0x02}));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received[0].second, "{\"cmd\":\"q0\"}");
    EXPECT_EQ(received[1].second, "{\"cmd\":\"q1\"}");
    EXPECT_EQ(received[2].second, "{\"cmd\":\"q2\"}");
    // Commands of one connection carry the same number, and the number is positive, so 0 can mean
    // "no client" in client_number.
    EXPECT_EQ(received[0].first, received[2].first);
    EXPECT_GT(received[0].first, 0);
}

// A sender is acknowledged even when its message is dropped, so it does not repeat it. The cases
// are no CONNECT yet, a foreign topic, a topic that merely begins like the command topic, and an
// empty payload.
TEST_F(Broker, PublishesThatAreNotCommandsAreAcknowledgedAndDropped) {
    RawClient early;
    // Before CONNECT: acknowledged, not queued.
    early.send(publish_packet(kCmdTopic, "{\"cmd\":\"early\"}", 1, 5));
    EXPECT_EQ(early.next(), (Bytes{0x40, 0x02, 0x00, 0x05}));
    RawClient c;
    c.connect_ok();
    c.send(publish_packet("/other/topic", "{\"cmd\":\"x\"}", 1, 6));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x06}));
    // One character more than the command topic: the whole topic has to match, not just its
    // beginning.
    c.send(publish_packet(kCmdTopic + "x", "{}", 2, 7));
    EXPECT_EQ(c.next(), (Bytes{0x50, 0x02, 0x00, 0x07}));
    c.send(publish_packet(kCmdTopic, "", 1, 8));  // empty payload
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x08}));
    // A topic over 1,024 bytes: nothing sent, the client stays.
    c.send(publish_packet(std::string(1025, 't'), "{}", 1, 9));
    // The PINGREQ follows the oversized topic on the same connection. As PINGRESP is the next
    // packet back, nothing was sent for the PUBLISH and the connection survived it.
    c.send(Bytes{0xC0, 0x00});
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
    // One wait covers all the messages above, because received was last cleared in SetUp.
    EXPECT_FALSE(wait_received(1, 300ms));
}

// A refused filter gets code 0x80 in its own place, while the others in the same packet are still
// granted. Before CONNECT every filter is refused.
TEST_F(Broker, SubscribeGrantsOnlyReplyTopicsWithOneCodePerFilter) {
    RawClient before;
    before.send(subscribe_packet(3, {{kReplyTopic, 1}}));
    EXPECT_EQ(before.next(), (Bytes{0x90, 0x03, 0x00, 0x03, 0x80}));  // not connected yet

    RawClient c;
    c.connect_ok();
    struct Case {
        Bytes pkt;
        Bytes ack;
    };
    // Each acknowledgement is 2 identifier bytes plus one code per filter, so one filter gives
    // length 3 and three filters give length 5. The command topic and the wildcard "#" are
    // refused, so a client cannot listen to other clients' commands.
    const Case cases[] = {
        {subscribe_packet(10, {{kReplyTopic, 1}}), {0x90, 0x03, 0x00, 0x0A, 0x01}},
        {subscribe_packet(11, {{"/client/reciver/", 2}}), {0x90, 0x03, 0x00, 0x0B, 0x02}},
        {subscribe_packet(12, {{"#", 0}}), {0x90, 0x03, 0x00, 0x0C, 0x80}},
        {subscribe_packet(13, {{"/" + std::string(kSn) + "/server/publish/", 0}}), {0x90, 0x03, 0x00, 0x0D, 0x80}},
        {subscribe_packet(14, {{kReplyTopic, 0}, {"#", 1}, {"/client/reciver/", 1}}),
         {0x90, 0x05, 0x00, 0x0E, 0x00, 0x80, 0x01}},
        {subscribe_packet(15, {{kReplyTopic, 3}}), {0x90, 0x03, 0x00, 0x0F, 0x80}},  // invalid QoS
        {subscribe_packet(16, {{std::string(128, 'f'), 0}}), {0x90, 0x03, 0x00, 0x10, 0x80}},
        {packet(0x82, {0x00, 0x11, 0x00, 0x01}), {0x90, 0x03, 0x00, 0x11, 0x80}},  // below 5 bytes
        {packet(0xA2, {0x00, 0x12, 0x00, 0x01, '#'}), {0xB0, 0x02, 0x00, 0x12}},  // UNSUBSCRIBE
    };
    for (const auto& k : cases) {
        c.send(k.pkt);
        EXPECT_EQ(c.next(), k.ack);
    }
}

TEST_F(Broker, MalformedPacketsDropTheClientAndNothingElse) {
    // In the second case the length bytes 8A 80 14 mean 10 + 0 * 128 + 20 * 16384 = 327,690; with
    // the four header bytes the packet is larger than that. The broker has to decide from the
    // header alone, as no body follows.
    const std::pair<const char*, Bytes> cases[] = {
        {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"over 327,690 bytes", {0x30, 0x8A, 0x80, 0x14}},
        {"topic length past the end", packet(0x30, {0x00, 0x09, '/', 'a'})},
        {"qos 3", packet(0x36, {0x00, 0x01, 'a', 0x00, 0x01})},
        {"qos 1 without identifier", packet(0x32, {0x00, 0x01, 'a'})},
        {"connect cut short", packet(0x10, {0x00, 0x04, 'M', 'Q'})},
        {"pubrel without identifier", packet(0x62, {0x00})},
        {"subscribe without identifier", packet(0x82, {0x00})},
    };
    for (const auto& [name, bytes] : cases) {
        // Each case costs its connection, so each gets a new client; the name in the message tells
        // which one failed.
        RawClient c;
        c.connect_ok();
        c.send(bytes);
        EXPECT_TRUE(c.closed_by_peer()) << name;
    }
    // The broker is still serving.
    RawClient c;
    c.connect_ok();
    c.send(Bytes{0xC0, 0x00});
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
}

// TCP keeps no packet borders, so the broker must take two packets out of one read and put one
// together from several.
TEST_F(Broker, PacketsTogetherOrSplitAreBothRead) {
    RawClient c;
    Bytes two = connect_packet();
    Bytes ping{0xC0, 0x00};
    two.insert(two.end(), ping.begin(), ping.end());
    c.send(two);
    EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(c.next(), (Bytes{0xD0, 0x00}));
    Bytes pub = publish_packet(kCmdTopic, "{\"cmd\":\"split\"}", 1, 0x22);
    // Cuts inside the topic: the five bytes are the 2-byte fixed header, the 2-byte topic length
    // and the first character of the topic. The pause makes it likely that the broker reads this
    // part alone.
    c.send(Bytes(pub.begin(), pub.begin() + 5));
    std::this_thread::sleep_for(50ms);
    c.send(Bytes(pub.begin() + 5, pub.end()));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x22}));
    ASSERT_TRUE(wait_received(1));
}

// A full queue makes the broker hold a command back instead of losing it. The missing PUBACK is
// what shows the wait from outside.
TEST_F(Broker, SixtyFifthQueuedCommandWaitsForRoomAndAllRunInOrder) {
    RawClient c;
    c.connect_ok();
    // Set before anything is published, so the worker stops at the first command and cannot empty
    // the queue during the test.
    hold_worker = true;
    // The baseline is read before "first" is sent; the counter keeps counting across tests, so its
    // absolute value says nothing.
    int before = handler_entries.load();
    c.send(publish_packet(kCmdTopic, "first", 0, 0));
    // Once the worker has taken "first" and waits, 64 more fill the queue; the 65th is neither
    // acknowledged nor dropped while there is no room.
    ASSERT_TRUE(wait_for([&] { return handler_entries.load() > before; }));
    for (int i = 0; i < 65; ++i) c.send(publish_packet(kCmdTopic, "job" + std::to_string(i), 1, static_cast<uint16_t>(i + 1)));
    // A PUBACK has 4 bytes. Receiving 64 of them means that 64 commands found room behind the one
    // the worker is holding.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(c.next().size(), 4u) << i;
    EXPECT_TRUE(c.next(300ms).empty());
    {
        std::lock_guard<std::mutex> lk(rec_mutex);
        // Changed under rec_mutex so that the worker cannot test the old value and then miss the
        // notification that follows.
        hold_worker = false;
    }
    rec_cond.notify_all();
    // Once the worker takes a command there is room, and the held command is acknowledged with its
    // own identifier, 65.
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 65}));
    // 66 commands in all: "first" and the 65 numbered ones.
    ASSERT_TRUE(wait_received(66));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received[0].second, "first");
    for (int i = 0; i < 65; ++i) EXPECT_EQ(received[static_cast<size_t>(i) + 1].second, "job" + std::to_string(i));
}

// A broadcast asked for at QoS 2 goes out at the lower of that and each subscriber's grant: 0x34
// to the first client and 0x30 to the second. A connected client without a subscription gets
// nothing.
TEST_F(Broker, BroadcastReachesSubscribersWithinTheirGrantedQos) {
    RawClient q2, q0, none;
    q2.connect_ok();
    q2.subscribe_reply(2);
    q0.connect_ok();
    q0.subscribe_reply(0);
    none.connect_ok();
    std::string msg = "{\"cmd\":\"onlineStatus\"}";
    // Two clients are subscribed here, so the expected 1 is a success result and not a count of
    // receivers.
    EXPECT_EQ(mqtt_publish(kReplyTopic.c_str(), msg.c_str(), static_cast<int>(msg.size()), 0, 2), 1);
    Bytes p = q2.next();
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(publish_payload(p), msg);
    EXPECT_EQ(publish_topic(p), kReplyTopic);
    // Our QoS 2 PUBLISH: the subscriber's PUBREC gets PUBREL with the same identifier.
    size_t total = 0, header = 0;
    ASSERT_EQ(mqtt_frame_length(p.data(), p.size(), &total, &header), 1);
    // The identifier follows the topic: fixed header, two length bytes, then the topic text. With
    // a 2-byte header and a 29-character topic it starts at offset 33.
    size_t id_at = header + 2 + kReplyTopic.size();
    Bytes id{p[id_at], p[id_at + 1]};
    // The first identifier sent on a new connection is 1.
    EXPECT_EQ(id, (Bytes{0x00, 0x01}));
    // The test plays the receiving side of QoS 2: PUBREC out, PUBREL expected back.
    q2.send(packet(0x50, id));
    EXPECT_EQ(q2.next(), (Bytes{0x62, 0x02, id[0], id[1]}));
    Bytes p0 = q0.next();
    ASSERT_FALSE(p0.empty());
    EXPECT_EQ(p0[0], 0x30);
    EXPECT_EQ(publish_payload(p0), msg);
    EXPECT_TRUE(none.next(200ms).empty());
}

// Two threads publish at the same moment, and neither message may be lost at either subscriber.
TEST_F(Broker, ConcurrentBroadcastsBothReachEverySubscriber) {
    RawClient a, b;
    a.connect_ok();
    a.subscribe_reply();
    b.connect_ok();
    b.subscribe_reply();
    std::thread t1([] { mqtt_publish(kReplyTopic.c_str(), "one", 3, 0, 0); });
    std::thread t2([] { mqtt_publish(kReplyTopic.c_str(), "two", 3, 0, 0); });
    t1.join();
    t2.join();
    for (RawClient* c : {&a, &b}) {
        std::vector<std::string> got{publish_payload(c->next()), publish_payload(c->next())};
        // The order of the two threads is open, so the texts are sorted before they are compared.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    }
}

// A late reply must not reach a new client that happens to get the same socket. The reply is
// therefore addressed by the broker's connection number, which is still refused after the socket
// has been reused.
TEST_F(Broker, ReplyToAClientThatHasGoneReachesNobodyElse) {
    int old_client = 0;
    {
        RawClient c;
        c.connect_ok();
        c.send(publish_packet(kCmdTopic, "{}", 0, 0));
        ASSERT_TRUE(wait_received(1));
        std::lock_guard<std::mutex> lk(rec_mutex);
        old_client = received[0].first;
    }
    // The broker notices the hang-up on its own thread; without this wait the old connection could
    // still be on record.
    ASSERT_TRUE(wait_for(no_clients));
    RawClient fresh;  // very likely gets the old socket number from the kernel
    fresh.connect_ok();
    EXPECT_EQ(mqtt_publish_with_qos(old_client, kReplyTopic.c_str(), "late", 4), -1);
    EXPECT_TRUE(fresh.next(200ms).empty());
}


// ---- logins ----

struct LoginRow {
    // -1 marks a value that was not read, which differs from the 0 the broker stores for a login
    // that no connection holds.
    int mqttfd = -1;
    int sTime = -1;
    bool found = false;
};

// Reads the login file through a connection of its own, so it sees what has been stored and not
// what the broker holds in memory. A table name cannot be bound in SQL, so it is joined into the
// text; the user name is bound.
LoginRow login_row(const char* table, const char* user) {
    LoginRow r;
    sqlite3* db = nullptr;
    if (sqlite3_open(root->path("/DALI/udpPrivatePwd.db").c_str(), &db) != SQLITE_OK) return r;
    std::string sql = std::string("select mqttfd, sTime from ") + table + " where username = ?1;";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, user, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
            r.found = true;
            r.mqttfd = sqlite3_column_int(st, 0);
            r.sTime = sqlite3_column_int(st, 1);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return r;
}

// Builds a login for the store functions, with fields not named here set to zero.
mqtt_user_passwd_t login_of(const char* user, const char* pass, int sTime = 0) {
    mqtt_user_passwd_t l{};
    snprintf(l.username, sizeof l.username, "%s", user);
    snprintf(l.passwd, sizeof l.passwd, "%s", pass);
    l.sTime = sTime;
    return l;
}

TEST_F(Broker, LoginRequiredAcceptsStoredLoginsAndRefusesTheRest) {
    // From here on the broker asks for logins. SetUp of the next test switches it off again.
    function_infor.enable_udp_encrpyt = 1;
    // The two inserts go to separate stores, and a CONNECT may match either of them.
    insert_username_pwd_db(login_of("client-1", "secret-1", 100));
    insert_ha_username_pwd_db(login_of("ha-1", "ha-secret"));
    struct Case {
        const char* name;
        std::string user, pass;
        bool accepted;
    };
    // The refused rows vary one thing each: a wrong password, an unknown name with a valid
    // password, no password, and a 64-character name.
    const Case cases[] = {
        {"client login", "client-1", "secret-1", true},
        {"home-automation login", "ha-1", "ha-secret", true},
        {"wrong password", "client-1", "nope", false},
        {"unknown user", "nobody", "secret-1", false},
        {"empty password", "client-1", "", false},
        {"user name too long for the store", std::string(64, 'u'), "x", false},
    };
    for (const auto& k : cases) {
        RawClient c;
        c.send(connect_packet(k.user, k.pass, true));
        if (k.accepted) {
            EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x00})) << k.name;
            c.send(subscribe_packet(2, {{kReplyTopic, 0}}));
            EXPECT_EQ(c.next(), (Bytes{0x90, 0x03, 0x00, 0x02, 0x00})) << k.name;
        } else {
            // Return code 4 is "bad user name or password". The client is told the reason first
            // and then disconnected, and both are checked.
            EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x04})) << k.name;
            EXPECT_TRUE(c.closed_by_peer()) << k.name;
        }
    }
}

// A stored login carries the number of the connection using it, and 0 once that connection has
// gone. The row itself stays.
TEST_F(Broker, LoginRowFollowsTheConnection) {
    function_infor.enable_udp_encrpyt = 1;
    insert_username_pwd_db(login_of("client-2", "secret-2", 7));
    {
        RawClient c;
        c.connect_ok("client-2", "secret-2", true);
        // The command serves to learn the connection number, which recording_handler receives and
        // the row must contain.
        c.send(publish_packet(kCmdTopic, "{}", 0, 0));
        ASSERT_TRUE(wait_received(1));
        LoginRow r = login_row("tb_uname_pwd_time", "client-2");
        EXPECT_EQ(r.mqttfd, received[0].first);  // bound to this connection
    }
    // The row is let go as part of the disconnect, so it is read after the broker has removed the
    // client.
    ASSERT_TRUE(wait_for(no_clients));
    LoginRow r = login_row("tb_uname_pwd_time", "client-2");
    EXPECT_EQ(r.mqttfd, 0);  // let go, with the minute of the disconnect
    EXPECT_GE(r.sTime, 0);
}

// A client without credentials is accepted at the connection level but may neither send commands
// nor subscribe. It is handed a new login instead, which it is expected to use on a second
// connection.
TEST_F(Broker, ClientWithoutCredentialsGetsAGeneratedLoginAndNoCommands) {
    function_infor.enable_udp_encrpyt = 1;
    RawClient c;
    c.connect_ok();
    // The announcement arrives without any subscription, right after the CONNACK that connect_ok
    // has read.
    Bytes disc = c.next();
    EXPECT_EQ(publish_topic(disc), "/client/reciver/");
    EXPECT_NE(publish_payload(disc).find("discoverRes"), std::string::npos);
    // Cuts the user name out of the announcement: from "gen-" on, then up to the closing quote, so
    // that "user":"gen-3" leaves gen-3.
    std::string user = publish_payload(disc).substr(publish_payload(disc).find("gen-"));
    user = user.substr(0, user.find('"'));
    EXPECT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    // Not logged in: its commands are not queued and it may not subscribe.
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\"}", 1, 3));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x03}));
    c.send(subscribe_packet(4, {{kReplyTopic, 0}}));
    EXPECT_EQ(c.next(), (Bytes{0x90, 0x03, 0x00, 0x04, 0x80}));
    EXPECT_FALSE(wait_received(1, 200ms));
    // The generated login works on a second connection.
    {
        RawClient second;
        // Dropping the four characters of "gen-" leaves the number, so gen-3 logs in with pw-3 as
        // fake_make_login made it.
        second.connect_ok(user, "pw-" + user.substr(4), true);
    }
    // Credential rounds: announced again each round, dropped on the 18th.
    for (int round = 1; round <= 17; ++round) {
        // Called directly in place of the periodic call, so 18 rounds take no waiting time. Each
        // of the first 17 must bring another announcement, and reading it here keeps the count in
        // step.
        clear_client_nopwd();
        EXPECT_EQ(publish_topic(c.next()), "/client/reciver/") << round;
    }
    clear_client_nopwd();
    EXPECT_TRUE(c.closed_by_peer());
}

// Follows a generated login through its life: kept after an early hang-up, usable on return, and
// removed 30 minutes after the last disconnect.
TEST_F(Broker, GeneratedLoginOfAClientThatHangsUpEarlyStaysUntilItExpires) {
    function_infor.enable_udp_encrpyt = 1;
    std::string user;
    {
        RawClient c;
        c.connect_ok();
        std::string text = publish_payload(c.next());
        user = text.substr(text.find("gen-"));
        user = user.substr(0, user.find('"'));
        ASSERT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    }
    ASSERT_TRUE(wait_for(no_clients));
    // Let go with the minute of the hang-up, so the expiry can age it.
    LoginRow r = login_row("tb_uname_pwd_time", user.c_str());
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.mqttfd, 0);
    // The stamp is a minute of the day from 1 to 1440, so 0 is free to mean something else.
    EXPECT_GE(r.sTime, 1);
    EXPECT_LE(r.sTime, 1440);
    // The client comes back with the credentials it was given.
    {
        RawClient back;
        back.connect_ok(user, "pw-" + user.substr(4), true);
    }
    ASSERT_TRUE(wait_for(no_clients));
    // Read again because the second disconnect has written a new stamp, and the expiry counts from
    // that one.
    r = login_row("tb_uname_pwd_time", user.c_str());
    ASSERT_TRUE(r.found);
    // The minutes wrap at midnight. With a stamp of 1430 the first check runs at (1430 + 29) %
    // 1440 = 19 and keeps the login; the second runs at 20, which is 30 minutes later, and removes
    // it.
    check_invalid_username_pwd_at((r.sTime + 29) % 1440);
    EXPECT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    check_invalid_username_pwd_at((r.sTime + 30) % 1440);
    EXPECT_FALSE(login_row("tb_uname_pwd_time", user.c_str()).found);
    RawClient late;
    // With the row gone, the same credentials that worked a moment ago are refused with code 4.
    late.send(connect_packet(user, "pw-" + user.substr(4), true));
    EXPECT_EQ(late.next(), (Bytes{0x20, 0x02, 0x00, 0x04}));
}

// MQTT allows one CONNECT per connection; a second one closes it without an answer being required.
TEST_F(Broker, SecondConnectIsAProtocolViolation) {
    RawClient c;
    c.connect_ok();
    c.send(connect_packet());
    EXPECT_TRUE(c.closed_by_peer());
}

// ---- the real dispatcher ----

class Dispatcher : public Broker {
protected:
    void SetUp() override {
        Broker::SetUp();
        // A null handler puts the program's own dispatcher back in place of the recorder. It must
        // come after the base set-up, which installs the recorder.
        mqtt_command_handler_set(nullptr);
    }
};

// Compared byte for byte, so tabs, line ends and key order are part of what is tested. The msgId
// "m-1" must be the one sent in the request.
const char* kVersionReply =
    "{\n\t\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"m-1\",\n\t\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"data\":\t{\n"
    "\t\t\"swVersion\":\t\"1.2.3\",\n\t\t\"fwVersion\":\t\"4.5\"\n\t}\n}";

TEST_F(Dispatcher, GetVersionRoundTripWithExactReply) {
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    // The gwSn of the request is "x", but the reply carries the gateway's own serial.
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\",\"gwSn\":\"x\"}", 1, 1));
    // The broker acknowledges the PUBLISH before the worker's answer arrives, so the PUBACK is
    // read first.
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x01}));
    Bytes reply = c.next();
    EXPECT_EQ(reply[0], 0x30);  // replies are QoS 0
    EXPECT_EQ(publish_topic(reply), kReplyTopic);
    EXPECT_EQ(publish_payload(reply), kVersionReply);
    // Without a string msgId the key is left out; keys match in any case.
    c.send(publish_packet(kCmdTopic, "{\"CMD\":\"getVersion\",\"msgId\":5}", 0, 0));
    // A msgId that is a number is treated as absent, not converted to text. The upper-case "CMD"
    // shows that key names are matched without regard to case.
    std::string bare = publish_payload(c.next());
    EXPECT_EQ(bare.find("msgId"), std::string::npos) << bare;
    EXPECT_NE(bare.find("getVersionRes"), std::string::npos);
}

// Covers text that is not JSON, a missing or non-string cmd, names that are unknown or in the
// wrong case, known names that give no answer, and an array in place of an object.
TEST_F(Dispatcher, RequestsThatGetNoReply) {
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    const char* silent[] = {
        "not json", "{\"msgId\":\"1\"}", "{\"cmd\":49}", "{\"cmd\":\"getversion\"}", "{\"cmd\":\"noSuchCommand\"}",
        "{\"cmd\":\"RS485Report\",\"msgId\":\"1\"}", "{\"cmd\":\"LoraWanSend\"}", "{\"cmd\":\"LoraWanReport\"}",
        "{\"cmd\":\"canReport\"}", "[1,2]",
    };
    // Commands run one after another in the order sent, so if any of these had answered, its reply
    // would come before the one to getVersion below.
    for (const char* text : silent) c.send(publish_packet(kCmdTopic, text, 0, 0));
    // A request after them is still answered, and is the only answer.
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\"}", 0, 0));
    Bytes reply = c.next(3000ms);
    EXPECT_NE(publish_payload(reply).find("getVersionRes"), std::string::npos) << publish_payload(reply);
    EXPECT_TRUE(c.next(300ms).empty());
    // The flag must be back at 0 after silent and failed commands as well, not just after answered
    // ones.
    EXPECT_EQ(gDaliCmdFlagObj.mqttContrlFlag.load(), 0);
}

// While an MCU firmware transfer holds the link, no command runs (the busy report answers).
TEST_F(Dispatcher, NothingRunsWhileAnMcuTransferHoldsTheLink) {
    int m = -1, sl = -1;
    // A pseudo-terminal takes the place of the serial port, so the link can be opened without
    // hardware.
    ASSERT_EQ(openpty(&m, &sl, nullptr, nullptr, nullptr), 0);
    root->mkdir("/dev");
    // The link is made inside the temporary root, where the program looks for its serial device
    // during the tests.
    ASSERT_EQ(symlink(ttyname(sl), root->path("/dev/ttyS2").c_str()), 0);
    uart2_dali_init();  // no MCU answers; the port stays open
    // Where the port cannot be reserved the test is skipped with the system's reason, since the
    // rest depends on holding the link.
    if (uart_mcu_ota_exclusive(1) != 0) GTEST_SKIP() << "link not reservable: " << strerror(errno);
    ASSERT_EQ(uart_mcu_ota_is_active(), 1);
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    // One valid command and one text that is not JSON, because the link is checked whatever the
    // message contains.
    for (const char* text : {"{\"cmd\":\"getVersion\",\"msgId\":\"b\"}", "not json"})
        c.send(publish_packet(kCmdTopic, text, 0, 0));
    // Whatever the busy report says, the commands themselves did not run.
    for (Bytes p = c.next(500ms); !p.empty(); p = c.next(500ms))
        EXPECT_EQ(publish_payload(p).find("getVersionRes"), std::string::npos) << publish_payload(p);
    EXPECT_EQ(gDaliCmdFlagObj.mqttContrlFlag.load(), 0);
    // After the release the same connection must be served again, with the new msgId "a" telling
    // this answer from any earlier one.
    uart_mcu_ota_exclusive(0);
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"a\"}", 0, 0));
    EXPECT_NE(publish_payload(c.next()).find("\"msgId\":\t\"a\""), std::string::npos);
    // The serial side is stopped before the terminal's two ends are closed, so it does not work on
    // closed descriptors.
    uart2_dali_stop();
    close(m);
    close(sl);
}

// The numbers are fixed positions in the command table, so a name inserted in the middle would
// shift the ones behind it and fail here.
TEST(DispatcherTable, NamesAreExactAndComplete) {
    EXPECT_EQ(getMqttCmdType("addGwToProject"), 0);
    EXPECT_EQ(getMqttCmdType("getVersion"), 49);
    EXPECT_EQ(getMqttCmdType("getGatewayEnergyGather"), 104);
    // Names are case-sensitive, unlike the JSON keys. An unknown or empty name gives
    // MQTT_CMD_COUNT, one past the last valid number.
    EXPECT_EQ(getMqttCmdType("GetVersion"), MQTT_CMD_COUNT);
    EXPECT_EQ(getMqttCmdType(""), MQTT_CMD_COUNT);
    // Looking up each name must lead back to its own index, which also fails if a name occurs
    // twice.
    for (int i = 0; i < MQTT_CMD_COUNT; ++i) EXPECT_EQ(getMqttCmdType(mqttCmdName(i)), i) << mqttCmdName(i);
}

TEST(DispatcherReaders, BoundedReaders) {
    cJSON* j = cJSON_Parse("{\"s\":\"abc\",\"n\":3,\"f\":1.5,\"neg\":-1,\"big\":70000,\"ip\":\"10.0.0.1\","
                           "\"badip\":\"10.0.0.256\",\"shortip\":\"1.2.3\"}");
    ASSERT_NE(j, nullptr);
    // The key "S" finds "s", and the limit counts characters without the terminator: 3 is enough
    // for "abc". The result is a copy that the caller frees.
    char* s = mqtt_dup_json_string_limited(j, "S", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    free(s);
    // Text over the limit is refused as a whole and not shortened, and a number is not accepted as
    // text.
    EXPECT_EQ(mqtt_dup_json_string_limited(j, "s", 2), nullptr);
    EXPECT_EQ(mqtt_dup_json_string_limited(j, "n", 9), nullptr);
    uint32_t v = 99;
    // The last argument says whether the key is required. A value read this way must be a whole
    // number from 0 up to the given maximum.
    EXPECT_EQ(mqtt_ota_uint(j, "n", 10, &v, 1), 0);
    EXPECT_EQ(v, 3u);
    // A missing optional key counts as success and sets the value to 0, so what the variable held
    // before does not survive.
    EXPECT_EQ(mqtt_ota_uint(j, "missing", 10, &v, 0), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mqtt_ota_uint(j, "missing", 10, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "f", 10, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "neg", 10, &v, 1), -1);
    // 70000 is above the maximum of 65536 passed here, so it is refused and not wrapped or cut to
    // fit.
    EXPECT_EQ(mqtt_ota_uint(j, "big", 65536, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "s", 10, &v, 1), -1);
    char* ip = mqtt_dup_json_ipv4(j, "ip");
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "10.0.0.1");
    free(ip);
    // An address needs four parts of at most 255 each; 256 in the last part and an address of
    // three parts both give null.
    EXPECT_EQ(mqtt_dup_json_ipv4(j, "badip"), nullptr);
    EXPECT_EQ(mqtt_dup_json_ipv4(j, "shortip"), nullptr);
    char buf[4];
    // A 4-byte buffer takes three characters and the terminator.
    safe_str_copy(buf, sizeof buf, "abcdef");
    EXPECT_STREQ(buf, "abc");
    // A null source empties the buffer, so the earlier "abc" must not remain.
    safe_str_copy(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    cJSON_Delete(j);
}

TEST(DispatcherReaders, EncryptedFieldLimits) {
    char out[64];
    // Odd length, too long and non-hex text are refused before any decryption.
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("abc", out, sizeof out, "t"), -1);
    // 514 is even and "a" is a hex digit, so the length limit is the one thing left that can
    // refuse this text.
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer(std::string(514, 'a').c_str(), out, sizeof out, "t"), -1);
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("zz", out, sizeof out, "t"), -1);
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("", out, sizeof out, "t"), -1);
}

// ---- deferred acknowledgements ----

int client_number(RawClient& c) {
    {
        // Clearing makes entry 0 belong to the command sent below. It also discards earlier
        // recordings, so call this before sending commands whose record matters.
        std::lock_guard<std::mutex> lk(rec_mutex);
        received.clear();
    }
    c.send(publish_packet(kCmdTopic, "{}", 0, 0));
    if (!wait_received(1)) return 0;
    std::lock_guard<std::mutex> lk(rec_mutex);
    return received[0].first;
}

// Replies that have to wait for the MCU are kept with the connection that asked. They go out once
// the frame queue is empty, each to its own client.
TEST_F(Broker, DeferredAcknowledgementsGoToTheirOwnRequestersAfterTheQueueDrains) {
    RawClient a, b;
    a.connect_ok();
    b.connect_ok();
    // The numbers are learnt by sending a command from each client; they are what the deferred
    // replies are addressed to.
    int ca = client_number(a), cb = client_number(b);
    ASSERT_GT(ca, 0);
    ASSERT_GT(cb, 0);
    // Two clients wait for the same kind of command with different groups, and the first client
    // waits for a second kind too, so a mix-up of clients or kinds would show.
    mqtt_cmd_status_defer(MQTT_WAIT_ADD_GROUP, ca, 0, 1, 7, "ga");
    mqtt_cmd_status_defer(MQTT_WAIT_ADD_GROUP, cb, 0, 2, 8, "gb");
    mqtt_cmd_status_defer(MQTT_WAIT_CONFIG_DEVICE, ca, 0, 0, 0, "cfg");
    EXPECT_EQ(mqtt_cmd_status_busy(), 1);
    EXPECT_EQ(mqtt_cmd_status.mqttCmdAddGroup.load(), 1);
    // Stands for MCU frames that are still queued; nothing may be sent until it returns to 0
    // below.
    gDaliCmdFlagObj.uartFrameFlag = 1;
    mqtt_cmd_status_route();  // state 0: noticed, nothing sent
    mqtt_cmd_status_route();  // MCU frames still queued: wait
    EXPECT_TRUE(a.next(200ms).empty());
    gDaliCmdFlagObj.uartFrameFlag = 0;
    mqtt_cmd_status_route();
    std::string first = publish_payload(a.next());
    std::string second = publish_payload(a.next());
    std::string other = publish_payload(b.next());
    // The configuration reply arrives first although it was deferred last, so replies of different
    // kinds do not follow the order of the requests.
    EXPECT_EQ(first,
              "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"cfg\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t"
              "\"A1B2C3D4E5F6\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(second,
              "{\n\t\"cmd\":\t\"addGroupRes\",\n\t\"msgId\":\t\"ga\",\n\t\"channel\":\t1,\n\t\"groupId\":\t7,\n\t"
              "\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"ack\":\ttrue\n}");
    EXPECT_NE(other.find("\"gb\""), std::string::npos) << other;
    EXPECT_NE(other.find("\"groupId\":\t8"), std::string::npos) << other;
    // The busy state must end with the last reply sent.
    EXPECT_EQ(mqtt_cmd_status_busy(), 0);
    EXPECT_EQ(mqtt_cmd_status.mqttCmdAddGroup.load(), 0);
}

// A frame refused while the command runs turns its later acknowledgement into "ack": false.
TEST_F(Broker, DeferredAcknowledgementReportsARefusedFrame) {
    RawClient a;
    a.connect_ok();
    int ca = client_number(a);
    // As the dispatcher brackets a command: the reply is held until the command ends.
    mqtt_cmd_status_begin();
    mqtt_cmd_status_defer(MQTT_WAIT_DEL_SCENE, ca, 0, 3, 12, "ds");
    // Noted between begin and end, so the refusal is charged to the command being run.
    mqtt_cmd_status_note_refused();
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    EXPECT_TRUE(a.next(200ms).empty());  // still inside the command
    mqtt_cmd_status_end();
    // Two calls are needed after the end: the first notices the finished command and the second
    // sends the reply.
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    std::string text = publish_payload(a.next());
    EXPECT_NE(text.find("\"delSceneRes\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sceneId\":\t12"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ack\":\tfalse"), std::string::npos) << text;
}

TEST_F(Broker, BusBusyAnswer) {
    RawClient a;
    a.connect_ok();
    int ca = client_number(a);
    // The text is compared exactly, with the msgId given to the call and the gateway's serial in
    // it.
    sendBusBusyData(ca, "m9", 0);
    EXPECT_EQ(publish_payload(a.next()),
              "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"m9\",\n\t\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"value\":\ttrue\n}");
}

// ---- reports ----

TEST(Reports, OnlineStatusText) {
    // This test does not use the broker fixture, so it sets the serial itself and can run alone.
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kSn);
    struct Case {
        uint16_t type;
        uint8_t dt, instances, instanceNo;
        uint16_t channel, addr;
        uint8_t online;
        const char* text;
    };
    // The rows show when the instance count becomes part of devType: type 0x0202 with 4 instances
    // gives "020204", with 1 instance "0202", and type 0x0203 stays "0203" even with 4.
    const Case cases[] = {
        {0x0101, 1, 0, 0, 2, 17, 1,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0101\",\"channel\":2,"
         "\"address\":17,\"status\":true}]}"},
        {0x0202, 2, 4, 3, 0, 5, 0,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"020204\",\"channel\":0,"
         "\"address\":5,\"status\":false}]}"},
        {0x0202, 2, 1, 3, 0, 5, 0,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0202\",\"channel\":0,"
         "\"address\":5,\"status\":false}]}"},
        {0x0203, 2, 4, 3, 1, 6, 1,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0203\",\"channel\":1,"
         "\"address\":6,\"status\":true}]}"},
    };
    for (const auto& k : cases) {
        char buf[256];
        int n = mqtt_onoffline_text(buf, sizeof buf, k.type, k.dt, k.instances, k.instanceNo, k.channel, k.addr,
                                    k.online);
        // The string is built from the returned length, so a wrong return value fails the
        // comparison even when the text in the buffer is right.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), k.text);
    }
}

// Replies, broadcasts and protocol answers from three threads never interleave on one socket.
TEST_F(Broker, PacketsFromSeveralThreadsToOneClientStayWhole) {
    // The small receive buffer forces the broker to send each large packet in many parts, which
    // gives the writers the chance to cut into each other.
    RawClient c(4096);  // a small window: the writers meet partial sends
    c.connect_ok();
    c.subscribe_reply(0);
    int client = client_number(c);
    ASSERT_GT(client, 0);
    // Different letters and different lengths make a mixed or shortened packet unequal to both
    // texts.
    const std::string big_a(300000, 'a'), big_b(280000, 'b');
    constexpr int kRounds = 10;
    std::thread broadcaster([&] {
        for (int i = 0; i < kRounds; ++i) mqtt_publish(kReplyTopic.c_str(), big_a.c_str(), static_cast<int>(big_a.size()), 0, 0);
    });
    std::thread replier([&] {
        for (int i = 0; i < kRounds; ++i)
            mqtt_publish_with_qos(client, kReplyTopic.c_str(), big_b.c_str(), static_cast<int>(big_b.size()));
    });
    // The PINGRESP answers add a third source of packets, 2 bytes each, which would easily slip
    // into a gap in a large one.
    for (int i = 0; i < kRounds; ++i) c.send(Bytes{0xC0, 0x00});
    // Read late, so the socket fills and every writer meets a partial send.
    std::this_thread::sleep_for(300ms);
    int a = 0, b = 0, pings = 0;
    // Ten packets from each of the three sources, 30 in all. The order between the sources is
    // open, so they are counted by kind.
    while (a + b + pings < 3 * kRounds) {
        Bytes p = c.next(5000ms);
        ASSERT_FALSE(p.empty()) << a << " " << b << " " << pings;
        if (p == Bytes{0xD0, 0x00}) {
            ++pings;
            continue;
        }
        std::string text = publish_payload(p);
        if (text == big_a)
            ++a;
        else if (text == big_b)
            ++b;
        else
            FAIL() << "cut or mixed packet of " << p.size() << " bytes";
    }
    broadcaster.join();
    replier.join();
    EXPECT_EQ(a, kRounds);
    EXPECT_EQ(b, kRounds);
    EXPECT_EQ(pings, kRounds);
}

// A subscriber that stops reading is cut off after a bounded wait; the others still get everything.
TEST_F(Broker, StalledSubscriberIsCutOffAndTheOthersAreServed) {
    // The first client has a small receive buffer and does not read after subscribing, so a
    // message of 300,000 bytes cannot be delivered to it.
    RawClient stalled(4096), healthy;
    stalled.connect_ok();
    stalled.subscribe_reply();
    healthy.connect_ok();
    healthy.subscribe_reply();
    const std::string big(300000, 'z');
    std::atomic<int> got{0};
    // The healthy client reads on its own thread, because the broadcasts below are made on the
    // test's thread and it would otherwise stall as well.
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i)
            if (publish_payload(healthy.next(15000ms)) == big) ++got;
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) mqtt_publish(kReplyTopic.c_str(), big.c_str(), static_cast<int>(big.size()), 0, 0);
    // Taken before the join, so it measures the broadcasts alone and not the reading.
    auto took = std::chrono::steady_clock::now() - t0;
    reader.join();
    EXPECT_EQ(got.load(), 3);
    EXPECT_LT(took, 10s);  // one bounded wait, not one per broadcast
    EXPECT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
        // One connection left means the stalled client was removed and the healthy one kept.
        return mqtt_server_public.socket_record.size() == 1;
    }));
}

// ---- reports, as the main loop publishes them ----

TEST_F(Broker, ReportRecordsBecomeDevStatusAndOnlineStatusAtEverySubscriberInOrder) {
    mqtt_frame_init();
    entrySystemFlag = 1;
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    RawClient a, b;
    a.connect_ok();
    a.subscribe_reply(2);
    b.connect_ok();
    b.subscribe_reply(0);
    device_infor_class dev{};
    dev.mDevType = 0x0102;
    dev.channel = 1;
    dev.mDevAddr = 9;
    // The two-byte values are high byte first: 01 F4 is 500 and 0F A0 is 4000, the numbers
    // expected in the reports below.
    uint8_t on = 1, level[2] = {0x01, 0xF4}, cct[2] = {0x0F, 0xA0};
    ASSERT_EQ(mqttReportData(dev, 20, &on, 1), 0);
    ASSERT_EQ(mqttReportData(dev, 22, level, 2), 0);
    ASSERT_EQ(mqttReportData(dev, 23, cct, 2), 0);
    // The main loop's report step: one record at a time from the ring to the publisher.
    uint8_t rec[FRAME_MQTT_PAYLOAD];
    uint16_t size = 0;
    uint8_t flag = 0;
    int n = 0;
    // Runs until the ring is empty. The count afterwards shows that each of the three calls made
    // exactly one record.
    while (mqttTxFrameRead(rec, &size, &flag) == FRAME_RING_OK) {
        report_device_status_iot(rec, static_cast<uint8_t>(size));
        ++n;
    }
    EXPECT_EQ(n, 3);
    dev.dt = 2;
    dev.mDevType = 0x0202;
    // With type 0x0202 and 4 instances, devType is expected as "020204"; channel 1 and address 9
    // are kept from the record above.
    dev.instanceValue = 4;
    dev.instanceNo = 3;
    mqtt_report_onoffline(dev, 0);
    for (RawClient* c : {&a, &b}) {
        // Listed in the order the reports were made; each subscriber must receive them in this
        // order, before the online status.
        const char* want[] = {"\"dpid\":20,\"dataType\":\"bool\",\"value\":true", "\"dpid\":22,\"dataType\":\"uint16\",\"value\":500",
                              "\"dpid\":23,\"dataType\":\"uint16\",\"value\":4000"};
        for (const char* w : want) {
            std::string text = publish_payload(c->next());
            EXPECT_NE(text.find("\"cmd\":\"devStatus\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"devType\":\"0102\",\"channel\":1,\"address\":9"), std::string::npos) << text;
            EXPECT_NE(text.find(w), std::string::npos) << text;
        }
        Bytes online = c->next();
        // The online status goes out at QoS 2 to the client granted 2 (0x34) and at QoS 0 to the
        // one granted 0 (0x30).
        EXPECT_EQ(online[0], c == &a ? 0x34 : 0x30);
        EXPECT_EQ(publish_payload(online),
                  "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"020204\",\"channel\":1,"
                  "\"address\":9,\"status\":false}]}");
    }
}

// ---- real clients ----

TEST_F(Dispatcher, MosquittoClientsPublishCommandsAndReceiveReports) {
    std::string port = std::to_string(broker_port);
    std::string out;
    std::atomic<int> sub_rc{-1};
    std::thread sub([&] {
        // mosquitto_sub ends by itself after one message (-C 1) or after 8 seconds (-W 8), so the
        // join below cannot wait for ever.
        sub_rc = plat_run_capture({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", kReplyTopic, "-q", "1", "-C",
                                   "1", "-W", "8", "-i", "sub-1"},
                                  &out);
    });
    // Broadcast until the subscriber has it.
    std::string report = "{\"cmd\":\"devStatus\"}";
    // A message sent before the subscription exists is lost to that client, so it is repeated. The
    // result stays -1 until the program has ended; 60 rounds of 100 ms give it about 6 seconds.
    for (int i = 0; i < 60 && sub_rc.load() < 0; ++i) {
        mqtt_publish(kReplyTopic.c_str(), report.c_str(), static_cast<int>(report.size()), 0, 0);
        std::this_thread::sleep_for(100ms);
    }
    sub.join();
    EXPECT_EQ(sub_rc.load(), 0);
    // mosquitto_sub prints the payload and adds a line end.
    EXPECT_EQ(out, report + "\n");
    // The first half needs no handler; from here the commands themselves are examined, so the
    // recorder replaces the dispatcher.
    mqtt_command_handler_set(recording_handler);
    for (const char* q : {"0", "1", "2"}) {
        std::string msg = std::string("{\"cmd\":\"q") + q + "\"}";
        // Each run ends before the next begins, so the three commands arrive in a fixed order
        // although each comes from its own connection.
        EXPECT_EQ(plat_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", kCmdTopic, "-q", q, "-m", msg}), 0)
            << q;
    }
    ASSERT_TRUE(wait_received(3));
    std::lock_guard<std::mutex> lk(rec_mutex);
    EXPECT_EQ(received[0].second, "{\"cmd\":\"q0\"}");
    EXPECT_EQ(received[1].second, "{\"cmd\":\"q1\"}");
    EXPECT_EQ(received[2].second, "{\"cmd\":\"q2\"}");
}

TEST_F(Dispatcher, MosquittoLoginPaths) {
    function_infor.enable_udp_encrpyt = 1;
    insert_ha_username_pwd_db(login_of("ha-m", "ha-m-secret"));
    std::string port = std::to_string(broker_port);
    // QoS 1 makes the program wait for the broker's acknowledgement, so exit status 0 means the
    // message was taken.
    EXPECT_EQ(plat_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", kCmdTopic, "-q", "1", "-u", "ha-m", "-P",
                        "ha-m-secret", "-m", "{}"}),
              0);
    EXPECT_NE(plat_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", kCmdTopic, "-q", "1", "-u", "ha-m", "-P",
                        "wrong", "-m", "{}"}),
              0);
    // Without credentials: connected, refused the subscription, and handed a generated login.
    std::string out;
    // The exit status is not checked; the output is what counts, since the message printed is the
    // announcement and not one from the requested topic.
    plat_run_capture({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", kReplyTopic, "-C", "1", "-W", "3"}, &out);
    EXPECT_NE(out.find("discoverRes"), std::string::npos) << out;
}

// A Paho C client subscribes and publishes on one connection: replies go only to the requester.
TEST_F(Dispatcher, PahoClientGetsItsReplyOnTheSameConnectionWithAWill) {
    function_infor.enable_udp_encrpyt = 1;
    insert_ha_username_pwd_db(login_of("ha-p", "ha-p-secret"));
    std::string uri = "tcp://127.0.0.1:" + std::to_string(broker_port);
    MQTTClient client;
    ASSERT_EQ(MQTTClient_create(&client, uri.c_str(), "paho-1", MQTTCLIENT_PERSISTENCE_NONE, nullptr),
              MQTTCLIENT_SUCCESS);
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
    // In a CONNECT the will topic and message stand between the client identifier and the user
    // name. The broker must step over them to find the credentials, which is what this login
    // checks.
    will.topicName = "/will/topic";
    will.message = "gone";
    opts.will = &will;
    opts.username = "ha-p";
    opts.password = "ha-p-secret";
    opts.cleansession = 1;
    opts.keepAliveInterval = 30;
    ASSERT_EQ(MQTTClient_connect(client, &opts), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_subscribe(client, kReplyTopic.c_str(), 1), MQTTCLIENT_SUCCESS);
    const char* req = "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\"}";
    MQTTClient_deliveryToken tok;
    // The reply is expected for each QoS of the request, and fetching it inside the loop keeps one
    // round's reply out of the next.
    for (int qos : {0, 1, 2}) {
        ASSERT_EQ(MQTTClient_publish(client, kCmdTopic.c_str(), static_cast<int>(strlen(req)), req, qos, 0, &tok),
                  MQTTCLIENT_SUCCESS);
        // QoS 0 has no acknowledgement, so there is nothing to wait for.
        if (qos) {
            EXPECT_EQ(MQTTClient_waitForCompletion(client, tok, 3000), MQTTCLIENT_SUCCESS);
        }
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        ASSERT_EQ(MQTTClient_receive(client, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
        // MQTTClient_receive also reports success when it times out, with a null message, so the
        // pointer has to be checked separately.
        ASSERT_NE(m, nullptr) << qos;
        EXPECT_EQ(std::string(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen)), kVersionReply);
        EXPECT_STREQ(topic, kReplyTopic.c_str());
        // Paho allocates the message and the topic separately, and each has its own release
        // function.
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
    }
    // A second Paho subscriber does not see the first one's reply, but both get a broadcast.
    MQTTClient other;
    ASSERT_EQ(MQTTClient_create(&other, uri.c_str(), "paho-2", MQTTCLIENT_PERSISTENCE_NONE, nullptr),
              MQTTCLIENT_SUCCESS);
    MQTTClient_connectOptions o2 = MQTTClient_connectOptions_initializer;
    o2.username = "ha-p";
    o2.password = "ha-p-secret";
    ASSERT_EQ(MQTTClient_connect(other, &o2), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_subscribe(other, kReplyTopic.c_str(), 2), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_publish(client, kCmdTopic.c_str(), static_cast<int>(strlen(req)), req, 1, 0, &tok),
              MQTTCLIENT_SUCCESS);
    char* topic = nullptr;
    int tlen = 0;
    MQTTClient_message* m = nullptr;
    ASSERT_EQ(MQTTClient_receive(client, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
    ASSERT_NE(m, nullptr);
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    // The same rule is used the other way round: success with a null message after 500 ms means
    // the second client was sent nothing.
    EXPECT_EQ(MQTTClient_receive(other, &topic, &tlen, &m, 500), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(m, nullptr);
    const char* online = "{\"cmd\":\"onlineStatus\"}";
    // A broadcast goes to both connections, which shows that the second client was subscribed all
    // along and its silence above was not a failed subscription.
    mqtt_publish(kReplyTopic.c_str(), online, static_cast<int>(strlen(online)), 0, 2);
    for (MQTTClient* c : {&client, &other}) {
        ASSERT_EQ(MQTTClient_receive(*c, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen)), online);
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
    }
    for (MQTTClient* c : {&client, &other}) {
        // Disconnecting first ends the sessions properly, so the broker sees both clients leave
        // before TearDown waits for an empty list.
        MQTTClient_disconnect(*c, 1000);
        MQTTClient_destroy(c);
    }
}

}  // namespace
