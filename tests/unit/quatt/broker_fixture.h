// The built-in broker in-process on a loopback port for its tests: a raw MQTT client, a
// recording command handler, generated logins, and the fixtures that start the broker once.
#pragma once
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
#include "raw_mqtt_client.h"
#include "testutil/mqtt_packets.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"
#include "udp/udp.h"
#include "platform/text.h"

using namespace std::chrono_literals;

namespace {

// ---- generated logins and their announcement, as the UDP protocol would give them ----

std::atomic<int> generated{0};

// The shared counter makes each pair distinct and lets a test work out the password from the user
// name: gen-3 goes with pw-3. The caller's buffers must hold 64 and 128 bytes, the limits given to
// snprintf.
void fake_make_login(char* username, char* passwd) {
    int n = ++generated;
    snprintf(username, 64, "gen-%d", n);
    snprintf(passwd, 128, "pw-%d", n);
}

// Sends the user name alone; a test derives the password from its number. The topic and its length
// come from mqtt_server_public, which SetUpTestSuite fills after the server has started.
void fake_announce(int client, const mqtt_user_passwd_t& login) {
    std::string text = std::string("{\"cmd\":\"discoverRes\",\"user\":\"") + login.username + "\"}";
    MqttSendPublishMessage(client, text.c_str(), static_cast<int>(text.size()), mqtt_server_public.clientNoSnSubTopic,
                           mqtt_server_public.clientNoSnTopicLen);
}

// SetUpTestSuite copies this serial into board_common_infor, so the gwSn of the replies agrees
// with the two topics built from it.
const char* kSn = "A1B2C3D4E5F6";
const std::string kCmdTopic = cmd_topic(kSn);
const std::string kReplyTopic = reply_topic(kSn);

// Zero means the broker has not been started; SetUpTestSuite sets it once and takes any other
// value as a sign to leave the running broker alone.
int broker_port = 0;
TempRoot* root = nullptr;

// ---- a recording command handler for tests that look at what the worker receives ----

std::mutex rec_mutex;
// Serves two waits: the handler held back by hold_worker, and wait_received waiting for entries.
// Both sides therefore use notify_all.
std::condition_variable rec_cond;
std::vector<std::pair<int, std::string>> received;
std::atomic<bool> hold_worker{false};

// Counted before the handler waits, so a test can see that the worker has taken a command while
// received is still unchanged. It is not reset between tests; compare it with an earlier reading.
std::atomic<int> handler_entries{0};

int recording_handler(int client, const char* payload, int) {
    ++handler_entries;
    std::unique_lock<std::mutex> lk(rec_mutex);
    // The wait gives up rec_mutex, so a test can still lock it to look at received or clear
    // hold_worker while the worker is held.
    rec_cond.wait(lk, [] { return !hold_worker.load(); });
    received.emplace_back(client, payload);
    rec_cond.notify_all();
    return 0;
}

// True as soon as at least n commands have been recorded since received was last cleared, false
// when the time runs out first.
bool wait_received(size_t n, std::chrono::milliseconds t = 3000ms) {
    std::unique_lock<std::mutex> lk(rec_mutex);
    return rec_cond.wait_for(lk, t, [&] { return received.size() >= n; });
}

// A raw MQTT connection to the broker of these tests.
class RawClient : public RawMqttClient {
public:
    // The port is read when the object is built, so a client must be created after SetUpTestSuite
    // has stored it.
    explicit RawClient(int rcvbuf = 0) : RawMqttClient(broker_port, rcvbuf) {}
    // A failed ASSERT in this void helper returns from the helper alone; the test itself goes on
    // with the failure recorded.
    void send(const Bytes& b) { ASSERT_TRUE(send_all(b)); }
    void connect_ok(const std::string& user = "", const std::string& pass = "", bool has_user = false) {
        send(connect_packet(user, pass, has_user));
        // CONNACK with return code 0, the accepted connection.
        EXPECT_EQ(next(), (Bytes{0x20, 0x02, 0x00, 0x00}));
    }
    // Expects the requested QoS back as the single grant code, so it suits QoS 0 to 2 on a
    // connection that is allowed to subscribe.
    void subscribe_reply(uint8_t qos = 0) {
        send(subscribe_packet(1, {{kReplyTopic, qos}}));
        EXPECT_EQ(next(), (Bytes{0x90, 0x03, 0x00, 0x01, qos}));
    }
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds t = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // Checks once more after the deadline, so a condition that became true during the last 10 ms
    // sleep still counts.
    return cond();
}

bool no_clients() {
    // The broker's own threads change socket_record, so it is read under the broker's mutex.
    std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
    return mqtt_server_public.socket_record.empty();
}

// Returns an empty string for an empty, incomplete or unparsable packet, so a comparison in the
// test fails with a message instead of reading past the data.
inline std::string publish_topic(const Bytes& p) {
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
// GoogleTest takes ownership of the environment. Registering it through a static initialiser puts
// it in place before the tests run.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// Starts the broker once per process and gives each test a clean recorder. Suites derived from it
// run SetUpTestSuite again, and the checks on root and broker_port make the repeat harmless.
class Broker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!root) {
            root = new TempRoot();
            root->mkdir("/DALI");
        }
        if (broker_port) return;
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kSn);
        snprintf(board_common_infor.cpu_s_ver, sizeof board_common_infor.cpu_s_ver, "1.2.3");
        snprintf(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, "4.5");
        gloable_username_passwd_init();
        // The hooks are set before the server starts, so that the first client without credentials
        // already meets them.
        mqtt_login_hooks_set(fake_make_login, fake_announce);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below; test runs
        // side by side then do not collide.
        ASSERT_EQ(mqtt_server_init(0, kReplyTopic.c_str(), static_cast<uint8_t>(kReplyTopic.size()), kCmdTopic.c_str(),
                                   static_cast<uint8_t>(kCmdTopic.size())),
                  0);
        snprintf(mqtt_server_public.clientNoSnSubTopic, sizeof mqtt_server_public.clientNoSnSubTopic,
                 "/client/reciver/");
        // The length of "/client/reciver/" without its terminator: 7 + 8 + 1 characters.
        mqtt_server_public.clientNoSnTopicLen = 16;
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(mqtt_server_public.serverSockFd, reinterpret_cast<sockaddr*>(&a), &l);
        broker_port = ntohs(a.sin_port);
    }
    void SetUp() override {
        // The login switch and the handler are process-wide, so both are set back here whatever
        // the previous test left.
        function_infor.enable_udp_encrpyt = 0;
        mqtt_command_handler_set(recording_handler);
        std::lock_guard<std::mutex> lk(rec_mutex);
        received.clear();
    }
    void TearDown() override {
        // A test that ended while holding the worker would leave it blocked in recording_handler
        // for the following tests.
        hold_worker = false;
        rec_cond.notify_all();
        // Let the broker see the hang-ups of this test's clients before the next one starts.
        wait_for(no_clients);
    }
};

// A login record of a user name and password.
inline mqtt_user_passwd_t login_of(const char* user, const char* pass, int sTime = 0) {
    // Zeroing first gives the fields not set here a defined value; longer texts are cut to the
    // field sizes by snprintf.
    mqtt_user_passwd_t l{};
    snprintf(l.username, sizeof l.username, "%s", user);
    snprintf(l.passwd, sizeof l.passwd, "%s", pass);
    l.sTime = sTime;
    return l;
}

// The exact reply to getVersion of the fixture's gateway.
[[maybe_unused]] const char* kVersionReply =
    "{\n\t\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"m-1\",\n\t\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"data\":\t{\n"
    "\t\t\"swVersion\":\t\"1.2.3\",\n\t\t\"fwVersion\":\t\"4.5\"\n\t}\n}";

// The connection number the broker gives a client (its first command's sender).
inline int client_number(RawClient& c) {
    {
        // Earlier recordings are dropped so that entry 0 is this client's command. The helper
        // needs recording_handler in place and a connection whose commands are accepted; it
        // returns 0 when nothing arrives in time.
        std::lock_guard<std::mutex> lk(rec_mutex);
        received.clear();
    }
    c.send(publish_packet(kCmdTopic, "{}", 0, 0));
    if (!wait_received(1)) return 0;
    std::lock_guard<std::mutex> lk(rec_mutex);
    return received[0].first;
}

class Dispatcher : public Broker {
protected:
    void SetUp() override {
        // The base set-up installs the recorder, so the handler must be taken out after it, not
        // before.
        Broker::SetUp();
        mqtt_command_handler_set(nullptr);
    }
};

}  // namespace
