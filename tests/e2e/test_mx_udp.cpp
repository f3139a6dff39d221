// The real ORVANTIK-MX's UDP services in this test's own network namespace (br-lan on the
// namespace's veth, the simulated single-bus MCU behind it): the periodic announcement, the
// single-bus discovery decisions, the home-automation discovery that waits for the installer's
// key (driven through the key script FIFO), and the unicast and multicast listeners taking
// malformed datagrams in their stride.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "udp_discovery.h"
#include "paho_client.h"
#include "board/board.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "udp/udp.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "021122334466";
const std::string kGwIp = "192.0.2.10";
const std::string kAppIp = "192.0.2.20";

using e2e::Discovery;
Discovery discover(const std::string& args) { return e2e::udp_discover(ORV_UDP_CLIENT_BIN, kAppIp, args, true); }

// The private key a login row keeps ("" when there is no such row).
std::string login_key(const e2e::Root& root, const char* table, const std::string& user) {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(root.path("/udpPrivatePwd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        std::string sql = std::string("select privatePwd from ") + table + " where username = ?1 and mqttfd = 0;";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// One datagram from the app's address.
bool send_from_app(const std::string& bytes, const std::string& to, int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, kAppIp.c_str(), &from.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr) == 0 &&
              sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                  static_cast<ssize_t>(bytes.size());
    close(s);
    return ok;
}

// A string member of the reply text as cJSON prints it ("" when absent).
std::string member(const std::string& text, const std::string& key) {
    auto k = text.find("\"" + key + "\":\t\"");
    if (k == std::string::npos) return "";
    k += key.size() + 5;
    return text.substr(k, text.find('"', k) - k);
}

class MxUdp : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:66", {"/tmp", "/usr", "/dev", "/mnt", "/etc/config"});
        if (HasFatalFailure()) return;
        fifo = e2e::mx_key_pins(root);
        ASSERT_GE(fifo, 0);
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[{"short":1,"type":6,"level":0}]}]})", &sim);
    }
    // Starts the gateway; its main loop runs a pass about every 2 ms, so the announcement comes
    // every couple of seconds. The app's address joins br-lan once the gateway has its own.
    void start() {
        ASSERT_TRUE(proc.start(
            root, e2e::mx_binary(), {},
            e2e::mx_env({{"ORVANTIK_TEST_LOOP_SLEEP_US", "2000"}, {"ORVANTIK_TEST_KEY_SCRIPT", "/tmp/key"}})));
        ASSERT_TRUE(e2e::wait_until([&] { return proc.output().find("multicast_net init succcess.") != std::string::npos; },
                                    30s))
            << proc.output().substr(0, 4000);
        ASSERT_TRUE(e2e::sh("ip addr add " + kAppIp + "/24 dev br-lan"));
    }
    void TearDown() override {
        proc.stop();
        if (fifo >= 0) close(fifo);
        if (sim) sim->stop();
        e2e::sh("ip link del br-lan");
    }
    // Feeds key steps ('0' pressed, '1' released, 10 ms each) and waits until the key thread
    // has taken them.
    void key(const std::string& steps) {
        ASSERT_EQ(write(fifo, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
        ASSERT_TRUE(e2e::fifo_drained(fifo, 60s));
    }
    size_t log_count(const std::string& text) const { return e2e::count_of(proc.output(), text); }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
    int fifo = -1;
};

TEST_F(MxUdp, AnnouncementRepeatsWithTheEncryptedSerialAndAddress) {
    int s = e2e::multicast_listener(50560);
    ASSERT_GE(s, 0);
    start();
    for (int i = 0; i < 2; ++i) {
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << proc.output().substr(0, 4000);
        char buf[2048] = {};
        ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        ASSERT_GT(n, 0);
        std::string text(buf, static_cast<size_t>(n));
        EXPECT_EQ(e2e::ctr_decrypt_hex(member(text, "gwSn"), ORV_MODULE_KEY, ORV_UDP_IV_A), kSn) << text;
        EXPECT_EQ(e2e::ctr_decrypt_hex(member(text, "ip"), ORV_MODULE_KEY, ORV_UDP_IV_A), kGwIp) << text;
    }
    close(s);
    // The settings file was created with the defaults.
    const std::string settings = root.read_file("/multicastInfor.json");
    EXPECT_NE(settings.find("\"ipAddr\":\t\"239.255.255.250\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"sendPort\":\t50569"), std::string::npos) << settings;
}

// The settings file at the root moves the group and both ports of discovery; the announcement
// stays on the default group and port 50560.
TEST_F(MxUdp, SettingsFileMovesDiscoveryButNotTheAnnouncement) {
    root.write_file("/multicastInfor.json", "{\"ipAddr\":\"239.1.2.3\",\"port\":1901,\"sendPort\":50570}");
    int s = e2e::multicast_listener(50560);
    ASSERT_GE(s, 0);
    start();
    Discovery d = discover("-n 1 -w 15000 -g 239.1.2.3 -p 1901 -r 50570");
    ASSERT_TRUE(d.answered) << proc.output().substr(0, 4000);
    EXPECT_EQ(d.fields["gwSn"], kSn);
    EXPECT_FALSE(discover("-w 1500").answered) << "the default group and port hear nothing";
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    close(s);
}

// The single-bus rules: an app's discovery that names no gateway gets a login; one that lists
// this gateway as known, or names another, gets nothing. A home-automation discovery that
// lists this gateway is answered at once, without a login and without the name.
TEST_F(MxUdp, DiscoveryAnswersFollowTheSingleBusRules) {
    start();
    Discovery d = discover("-n 1 -w 15000");
    ASSERT_TRUE(d.answered) << proc.output().substr(0, 4000);
    EXPECT_EQ(d.fields["gwSn"], kSn);
    EXPECT_EQ(d.fields["gwIp"], kGwIp);
    EXPECT_EQ(d.fields["port"], "1883");
    EXPECT_EQ(member(d.raw, "devType"), "FFFF") << d.raw;
    ASSERT_FALSE(d.fields["username"].empty()) << d.raw;
    EXPECT_EQ(d.fields["passwd"].size(), 32u);
    EXPECT_EQ(login_key(root, "tb_uname_pwd_time", d.fields["username"]).size(), 16u);
    EXPECT_EQ(proc.output().find(d.fields["passwd"]), std::string::npos) << "the password is never logged";
    {
        e2e::PahoClient app("mx-udp-app", kSn);
        EXPECT_EQ(app.connect_with(d.fields["username"].c_str(), d.fields["passwd"].c_str()), 0);
    }

    EXPECT_EQ(proc.output().find("ploadBuf:"), std::string::npos);
    struct Silent {
        const char* what;
        std::string args;
    } silent[] = {
        {"lists this gateway as known", "-l " + kSn},
        {"names another gateway", "-s FFFFFFFFFFFF"},
        {"plain while encryption is on", "-plain"},
    };
    for (const auto& c : silent) EXPECT_FALSE(discover("-w 1500 " + c.args).answered) << c.what;

    Discovery known = discover("-n 1 -w 15000 -ha -l " + kSn);
    ASSERT_TRUE(known.answered) << proc.output().substr(0, 4000);
    EXPECT_EQ(known.fields["gwSn"], kSn);
    EXPECT_EQ(known.fields.count("username"), 0u) << known.raw;
    EXPECT_EQ(known.raw.find("\"name\""), std::string::npos) << known.raw;
}

TEST_F(MxUdp, HomeAutomationDiscoveryIsAnsweredAtTheShortKeyPress) {
    start();
    auto pending = std::async(std::launch::async, [] { return discover("-n 1 -w 90000 -ha"); });
    ASSERT_TRUE(e2e::wait_until([&] { return log_count("Decrypted cmd is:discover") == 1; }, 30s))
        << proc.output().substr(0, 4000);
    key(std::string(15, '0') + std::string(60, '1') + "11");  // one short press
    Discovery d = pending.get();
    ASSERT_TRUE(d.answered) << proc.output().substr(0, 4000);
    EXPECT_EQ(d.fields["gwSn"], kSn);
    EXPECT_EQ(d.fields["port"], "1883");
    EXPECT_EQ(d.raw.find("isMqttTls"), std::string::npos) << d.raw;
    EXPECT_EQ(member(d.raw, "devType"), "FFFF") << d.raw;
    EXPECT_NE(d.raw.find("\"name\""), std::string::npos) << d.raw;
    // The login decrypts under key B; the home-automation table keeps it with the system's key.
    const std::string user = d.fields["username"];
    ASSERT_FALSE(user.empty()) << d.raw;
    EXPECT_EQ(d.fields["passwd"].size(), 32u);
    EXPECT_EQ(login_key(root, "tb_ha_pwd_time", user).size(), 16u);
    EXPECT_TRUE(login_key(root, "tb_uname_pwd_time", user).empty());
}

// A broker client that connects without credentials is sent a login on the reply topic without
// serial number, and the login lets a second connection in.
TEST_F(MxUdp, BrokerClientWithoutCredentialsIsHandedAWorkingLogin) {
    start();
    e2e::PahoClient anon("mx-anon", kSn);
    ASSERT_EQ(anon.connect_with(nullptr, nullptr), 0);
    std::string offer = anon.receive(15000);
    ASSERT_EQ(anon.last_topic(), "/client/reciver/") << offer << proc.output().substr(0, 4000);
    EXPECT_EQ(member(offer, "cmd"), "discoverRes") << offer;
    EXPECT_EQ(member(offer, "gwSn"), kSn) << offer;
    EXPECT_EQ(member(offer, "devType"), "FFFF") << offer;
    EXPECT_NE(offer.find("\"port\":\t1883"), std::string::npos) << offer;
    const std::string user = e2e::ctr_decrypt_hex(member(offer, "username"), ORV_UDP_KEY_A, ORV_UDP_IV_A);
    const std::string pass = e2e::ctr_decrypt_hex(member(offer, "passwd"), ORV_UDP_KEY_A, ORV_UDP_IV_A);
    ASSERT_FALSE(user.empty()) << offer;
    EXPECT_EQ(pass.size(), 32u);
    e2e::PahoClient app("mx-app", kSn);
    ASSERT_EQ(app.connect_with(user.c_str(), pass.c_str()), 0);
    ASSERT_EQ(app.subscribe_replies(), 0);
    std::string reply = app.request("{\"cmd\":\"getVersion\",\"msgId\":\"u1\"}", "\"getVersionRes\"");
    EXPECT_NE(reply.find("\"gwSn\":\t\"" + kSn + "\""), std::string::npos) << reply;
}

// Datagrams no peer should send: the unicast listener logs each sender of two bytes or more and
// lets the text go, the multicast listener drops them, and both go on serving.
TEST_F(MxUdp, ListenersTakeMalformedDatagramsAndGoOn) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "{"},
        {"not JSON", "hello gateway"},
        {"JSON that is no object", "[1,2,3]"},
        {"cmd not a string", "{\"cmd\":7}"},
        {"odd-length command word", "{\"cmd\":\"abc\"}"},
        {"command word of more than 256 bytes", "{\"cmd\":\"" + std::string(1024, 'a') + "\"}"},
        {"group frame header alone", "writeGroupMulicast"},
        {"group frame of length 0", std::string("writeGroupMulicast\0\0", 20)},
        {"group frame longer than sent", std::string("writeGroupMulicast\xff\xff", 20) + std::string(32, 'x')},
        {"binary", std::string("\x00\xff\x01\xfe\x00\x00", 6)},
        {"the largest datagram", std::string(16384, '{')},
    };
    size_t logged = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(send_from_app(c.bytes, kGwIp, 8586)) << c.what;
        ASSERT_TRUE(send_from_app(c.bytes, "239.255.255.250", 1900)) << c.what;
        if (c.bytes.size() >= 2) ++logged;
        ASSERT_TRUE(e2e::wait_until([&] { return log_count("sockaddr_client :" + kAppIp) == logged; }, 30s))
            << c.what << "\n" << proc.output().substr(0, 4000);
    }
    ASSERT_TRUE(proc.running());
    EXPECT_TRUE(discover("-n 1 -w 15000").answered) << proc.output().substr(0, 4000);
    ASSERT_TRUE(send_from_app("{}", kGwIp, 8586));
    EXPECT_TRUE(e2e::wait_until([&] { return log_count("sockaddr_client :" + kAppIp) == logged + 1; }, 30s));
}

// In this process, beside the namespace's bridge: a datagram is multicast only once the
// program's profile is passed in and while the gateway has an address of its own, from which it
// leaves; the one that may go arrives after the two that may not, so they would have been seen.
TEST(MxUdpSend, NothingLeavesBeforeTheProfileOrWithoutAnOwnAddress) {
    ASSERT_TRUE(e2e::brlan_setup("02:11:22:33:44:67", true));
    TempRoot root;
    int s = e2e::multicast_listener(1900);
    ASSERT_GE(s, 0);
    auto send = [](const std::string& t) {
        send_frame_mulicast(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size()), 1900,
                            NOENCRYPT_TYPE);
    };
    auto set_ip = [](const char* ip) {
        snprintf(board_common_infor.ipAddr, sizeof board_common_infor.ipAddr, "%s", ip);
    };
    set_ip(kGwIp.c_str());
    send("before the profile");
    udp_program_init();
    set_ip("");
    send("without an address");
    set_ip(kGwIp.c_str());
    send("may go");
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char buf[64] = {};
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "may go");
    char sender[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    EXPECT_EQ(sender, kGwIp);
    close(s);
    e2e::sh("ip link del br-lan");
}

}  // namespace
