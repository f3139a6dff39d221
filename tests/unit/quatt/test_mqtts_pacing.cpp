// The TLS broker in-process with a throw-away certificate, its clients TLS sessions over socket
// pairs: a publish of 16,000 bytes or more reaches its client in pieces of 8,000 bytes, 100 ms
// apart, while another client's publish goes out meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "testutil/mqtt_packets.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"
#include "testutil/tls_client.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string kReply = reply_topic("A1B2C3D4E5F6");
const std::string kCmd = cmd_topic("A1B2C3D4E5F6");

int ignore_command(int, const char*, int) { return 0; }

// One TLS client of the broker: connected, CONNECT accepted, subscribed.
struct Session {
    TlsTestClient tls;
    int client = -1;
    bool open() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        client = mqtts_server_adopt(sv[1]);
        if (client < 0 || !tls.handshake(sv[0])) return false;
        if (!tls.write(connect_packet()) || tls.read(4, 10000) != Bytes{0x20, 0x02, 0x00, 0x00}) return false;
        Bytes sub = str16(kReply);
        sub.insert(sub.begin(), {0x00, 0x01});
        sub.push_back(0);
        return tls.write(packet(0x82, sub)) && tls.read(5, 10000).size() == 5;
    }
};

class TlsPacing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TempRoot;
        root->mkdir("/DALI");
        ASSERT_TRUE(tls_make_self_signed(root->path(MQTTS_CERT_FILE), root->path(MQTTS_KEY_FILE)));
        function_infor.enable_udp_encrpyt = 0;
        mqtt_command_handler_set(ignore_command);
        ASSERT_EQ(mqtts_server_init(0, kReply.c_str(), static_cast<uint8_t>(kReply.size()), kCmd.c_str(),
                                    static_cast<uint8_t>(kCmd.size())),
                  0);
    }
    static TempRoot* root;
};
TempRoot* TlsPacing::root = nullptr;

// When each byte of a publish of total bytes arrived: (time, bytes so far) after each read.
std::vector<std::pair<clock_type::time_point, size_t>> arrivals(TlsTestClient& c, size_t total) {
    std::vector<std::pair<clock_type::time_point, size_t>> out;
    size_t got = 0;
    const auto give_up = clock_type::now() + 20s;
    while (got < total && clock_type::now() < give_up && !c.closed()) {
        const Bytes b = c.read(1, 1000);
        got += b.size();
        if (!b.empty()) out.emplace_back(clock_type::now(), got);
    }
    return out;
}

// The time the byte at offset arrived.
clock_type::time_point at(const std::vector<std::pair<clock_type::time_point, size_t>>& a, size_t offset) {
    for (const auto& p : a)
        if (p.second > offset) return p.first;
    return clock_type::time_point::max();
}

}  // namespace

TEST_F(TlsPacing, ALargePublishGoesOutInPiecesWithoutHoldingOthers) {
    Session big, other;
    ASSERT_TRUE(big.open());
    ASSERT_TRUE(other.open());
    // A reply of 20,000 bytes: three pieces, 8,000, 8,000 and the rest.
    const std::string payload(20000, 'x');
    const size_t total = 1 + 3 + 2 + kReply.size() + payload.size();
    mqtts_publish_with_qos(big.client, kReply.c_str(), payload.data(), static_cast<uint32_t>(payload.size()), 0, 0, 1);
    const Bytes first = big.tls.read(1, 10000);
    ASSERT_FALSE(first.empty());
    const auto t0 = clock_type::now();
    // Another client's publish, queued while the large one waits for its next piece, is not held.
    const std::string small = "{\"cmd\":\"small\"}";
    mqtts_publish_with_qos(other.client, kReply.c_str(), small.data(), static_cast<uint32_t>(small.size()), 0, 0, 1);
    const size_t small_total = 2 + 2 + kReply.size() + small.size();
    EXPECT_EQ(other.tls.read(small_total, 10000).size(), small_total);
    const auto small_done = clock_type::now();

    auto rest = arrivals(big.tls, total - first.size());
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(rest.back().second + first.size(), total);
    // Offsets in what followed the first read (at most one TLS record, part of the first piece).
    const auto second_piece = at(rest, 8000 - first.size());
    const auto third_piece = at(rest, 16000 - first.size());
    // Each piece waits its pause after the one before; the bound leaves room for the reader
    // taking a piece late, and a busy machine only adds to the pause.
    EXPECT_GE(second_piece - t0, 50ms);
    EXPECT_GE(third_piece - second_piece, 50ms);
    EXPECT_LT(small_done, third_piece);
}
