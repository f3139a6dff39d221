// The built-in broker against hostile and slow peers, over real loopback sockets: a flood of
// half-open connections past the descriptor limit, connections that never send CONNECT, a
// subscriber that stops reading, and a burst of QoS 1 commands larger than the job queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "mqttServer/mqtt_server.h"
#include "raw_mqtt_client.h"
#include "testutil/mqtt_packets.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"

using namespace std::chrono_literals;

namespace {

const char* kSn = "A1B2C3D4E5F6";
const std::string kCmdTopic = cmd_topic(kSn);
const std::string kReplyTopic = reply_topic(kSn);

std::string get_version(const std::string& msg_id) {
    return "{\"cmd\":\"getVersion\",\"msgId\":\"" + msg_id + "\"}";
}

// A raw MQTT connection to 127.0.0.1:port.
class Peer : public RawMqttClient {
public:
    explicit Peer(int port, int rcvbuf = 0) : RawMqttClient(port, rcvbuf) {}
    bool send(const Bytes& b) { return send_all(b); }
    Bytes next(std::chrono::milliseconds t = 3000ms) { return RawMqttClient::next(t); }
    bool connect_ok() { return send(connect_packet("", "", false, "limits")) && next() == Bytes{0x20, 0x02, 0x00, 0x00}; }
    // Sends getVersion and waits for its reply; true when it came.
    bool version_round_trip(const std::string& id, std::chrono::milliseconds t = 10000ms) {
        if (!send(publish_packet(kCmdTopic, get_version(id), 0, 0))) return false;
        auto deadline = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < deadline) {
            Bytes p = next(100ms);
            if (publish_payload(p).find("\"" + id + "\"") != std::string::npos) return true;
        }
        return false;
    }
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds t) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// The broker of this process, started on a free port with the real command dispatcher.
int start_broker() {
    static TempRoot* root = nullptr;
    if (!root) {
        root = new TempRoot();  // left for the process: the broker runs until it ends
        root->mkdir("/DALI");
    }
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kSn);
    snprintf(board_common_infor.cpu_s_ver, sizeof board_common_infor.cpu_s_ver, "1.2.3");
    snprintf(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, "4.5");
    function_infor.enable_udp_encrpyt = 0;
    if (mqtt_server_init(0, kReplyTopic.c_str(), static_cast<uint8_t>(kReplyTopic.size()), kCmdTopic.c_str(),
                         static_cast<uint8_t>(kCmdTopic.size())) != 0)
        return -1;
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(mqtt_server_public.serverSockFd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

size_t clients() {
    std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
    return mqtt_server_public.socket_record.size();
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = text.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream rest(text.substr(p + 2));
    std::string field;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) ut = std::stol(field);
        if (i == 15) st = std::stol(field);
    }
    return ut + st;
}

}  // namespace

// 1,100 connections that never send a byte, against a broker limited to 1,024 descriptors: it
// keeps answering a new client and does not spin while the flood sits there.
TEST(BrokerLimits, HalfOpenFloodPastTheDescriptorLimit) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 1400) GTEST_SKIP() << "this process may not hold 1,100 connections";
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        close(pipefd[0]);
        rlimit board{1024, 1024};
        setrlimit(RLIMIT_NOFILE, &board);
        // Descriptors the parent had open past the limit would not count against it: close them.
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != pipefd[1]) close(fd);
        int port = start_broker();
        if (write(pipefd[1], &port, sizeof port) != sizeof port) _exit(1);
        for (;;) pause();
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    close(pipefd[1]);
    int port = -1;
    ASSERT_EQ(read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(pipefd[0]);
    ASSERT_GT(port, 0);

    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << i;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A few in flight at a time, as the broker's short backlog takes them; one that does not
        // complete soon stays in progress.
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 200);
        flood.push_back(fd);
    }
    // A new client gets in and is answered while the flood is still there.
    bool answered = wait_for(
        [&] {
            Peer c(port);
            return c.ok() && c.connect_ok() && c.version_round_trip("after-flood", 5000ms);
        },
        120s);
    EXPECT_TRUE(answered);
    // With the flood still open and nobody asking anything, the broker sleeps: over 3 s a spin
    // takes about 300 ticks; allow a generous share for the time-outs of the half-open ones.
    std::this_thread::sleep_for(1s);
    long before = cpu_ticks(child);
    std::this_thread::sleep_for(3s);
    long after = cpu_ticks(child);
    printf("broker CPU with the flood open and idle: %ld ticks over 3 s\n", after - before);
    EXPECT_LT(after - before, 100) << "ticks over 3 s";
    {
        Peer c(port);
        EXPECT_TRUE(c.ok() && c.connect_ok() && c.version_round_trip("idle", 10000ms));
    }
    for (int fd : flood) close(fd);
}

class Broker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!port) port = start_broker();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { wait_for([] { return clients() == 0; }, 20s); }
    static int port;
};
int Broker::port = 0;

// Before CONNECT a packet larger than a CONNECT can be closes the connection at once, so 500
// such connections hold no buffers; a connection that sends nothing is closed after the CONNECT
// deadline, while a connected client that stays silent is kept.
TEST_F(Broker, ConnectionsWithoutConnectHoldNoMemoryAndAreClosedInTime) {
    Peer silent(port), connected(port);
    ASSERT_TRUE(connected.connect_ok());
    long idle = rss_kb();
    std::vector<std::unique_ptr<Peer>> flood;
    Bytes big{0x30, 0xFF, 0xFF, 0x13};  // a PUBLISH of 327,679 bytes announced, 64 KB of it sent
    big.resize(65536, 'x');
    for (int i = 0; i < 500; ++i) {
        flood.push_back(std::make_unique<Peer>(port));
        ASSERT_TRUE(flood.back()->ok());
        flood.back()->send(big);  // may fail once the broker has hung up
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t open = 0;
    for (auto& p : flood) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!p->closed_by_peer(std::max(left, 1ms))) ++open;
    }
    EXPECT_EQ(open, 0u);
    long grown = rss_kb() - idle;
    printf("memory after 500 oversized pre-CONNECT packets: %ld kB above idle\n", grown);
    EXPECT_LT(grown, 16 * 1024) << "kB";  // 500 buffered packets would be well over 30 MB
    flood.clear();
    EXPECT_TRUE(silent.closed_by_peer(30s));
    // Connected clients are never ended for silence.
    EXPECT_TRUE(connected.send({0xC0, 0x00}));
    EXPECT_EQ(connected.next(), (Bytes{0xD0, 0x00}));
}

// A subscriber that stops reading while broadcasts go on does not hold up another client's
// replies: the broadcast sends outside the client list's lock.
TEST_F(Broker, StoppedSubscriberDoesNotDelayAnotherClientsReply) {
    Peer stalled(port, 4096), asker(port);
    ASSERT_TRUE(stalled.connect_ok());
    ASSERT_TRUE(stalled.send(subscribe_packet(1, {{kReplyTopic, 0}})));
    ASSERT_EQ(stalled.next(), (Bytes{0x90, 0x03, 0x00, 0x01, 0x00}));
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(std::make_unique<Peer>(port));
        ASSERT_TRUE(idle.back()->connect_ok());
    }
    ASSERT_TRUE(asker.connect_ok());
    std::atomic<bool> run{true};
    const std::string report(60000, 'r');
    std::thread broadcaster([&] {
        while (run) mqtt_publish(kReplyTopic.c_str(), report.c_str(), static_cast<int>(report.size()), 0, 0);
    });
    // Let the stalled subscriber's buffers fill, so that the broadcasts wait on it.
    std::this_thread::sleep_for(500ms);
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 10; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(asker.version_round_trip("v" + std::to_string(i)));
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    run = false;
    broadcaster.join();
    printf("slowest getVersion beside a stopped subscriber: %lld ms\n", static_cast<long long>(worst.count()));
    // Generous: the point is that it is not the seconds of a send time-out.
    EXPECT_LT(worst, 1000ms);
}

// 300 QoS 1 commands in one write: every one is acknowledged and every one is answered.
TEST_F(Broker, ThreeHundredQos1CommandsAllGetReplies) {
    Peer c(port);
    ASSERT_TRUE(c.connect_ok());
    Bytes burst;
    for (int i = 1; i <= 300; ++i) {
        Bytes p = publish_packet(kCmdTopic, get_version("q" + std::to_string(i)), 1, static_cast<uint16_t>(i));
        burst.insert(burst.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(c.send(burst));
    std::set<uint16_t> acked;
    std::set<std::string> answered;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((acked.size() < 300 || answered.size() < 300) && std::chrono::steady_clock::now() < deadline) {
        Bytes p = c.next(1000ms);
        if (p.size() == 4 && p[0] == 0x40) acked.insert(static_cast<uint16_t>((p[2] << 8) | p[3]));
        std::string text = publish_payload(p);
        size_t at = text.find("\"q");
        if (at != std::string::npos) answered.insert(text.substr(at + 1, text.find('"', at + 1) - at - 1));
    }
    EXPECT_EQ(acked.size(), 300u);
    EXPECT_EQ(answered.size(), 300u);
}
