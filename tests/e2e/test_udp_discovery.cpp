// The real ORVANTIK-QUATT's UDP multicast service in this test's own network namespace: the UDP
// test client discovers the gateway and receives a generated login, a Paho client logs in with
// it and gets its getVersion reply, and after the login has aged out it no longer works. The
// gateway's clock runs under libfaketime, so no clock of this machine is touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "harness.h"
#include "udp_discovery.h"
#include "paho_client.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";
const std::string kClientAddr = "192.0.2.20";

using e2e::sh;

// Runs the UDP test client; its "key=value" lines, and whether any gateway answered.
using e2e::Discovery;
Discovery discover(const std::string& args) { return e2e::udp_discover(ORV_UDP_CLIENT_BIN, kClientAddr, args); }

struct LoginRow {
    bool found = false;
    int mqttfd = -1, sTime = -1;
    std::string privatePwd;
};
LoginRow login_row(const e2e::Root& root, const std::string& user) {
    LoginRow r;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(root.path("/DALI/udpPrivatePwd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select mqttfd, sTime, privatePwd from tb_uname_pwd_time where username = ?1;", -1,
                               &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                r.found = true;
                r.mqttfd = sqlite3_column_int(st, 0);
                r.sTime = sqlite3_column_int(st, 1);
                const unsigned char* pk = sqlite3_column_text(st, 2);
                r.privatePwd = pk ? reinterpret_cast<const char*>(pk) : "";
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return r;
}


class UdpDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    }
    void TearDown() override { sh("ip addr del " + kClientAddr + "/24 dev eth0"); }
    // Starts the gateway with its clock at fake_time ("" = the real one).
    void start(e2e::Process& gw, const std::string& fake_time = "") {
        std::map<std::string, std::string> env = {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                                                  {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                                                  {"ORVANTIK_TEST_LOOP_SLEEP_US", "100"}};
        if (!fake_time.empty())
            for (auto& [k, v] : e2e::faketime_env(fake_time)) env[k] = v;
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, env));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        // The app's own address: the gateway drops datagrams from its own.
        sh("ip addr add " + kClientAddr + "/24 dev eth0");
    }
    e2e::Root root;
};

}  // namespace

TEST_F(UdpDiscovery, DiscoveredLoginWorksOnTheBrokerUntilItExpires) {
    if (access(e2e::kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime missing";
    std::string user, pass, second;
    std::unique_ptr<e2e::PahoClient> holder;
    {
        e2e::Process gw;
        start(gw, "2026-03-02 10:00:00");
        Discovery d = discover("-n 1 -w 15000");
        ASSERT_TRUE(d.answered) << gw.output();
        EXPECT_EQ(d.fields["gwSn"], kSn);
        EXPECT_EQ(d.fields["gwIp"], e2e::eth0_address());
        EXPECT_EQ(d.fields["port"], "1883");
        user = d.fields["username"];
        pass = d.fields["passwd"];
        // The user name tells the local time of issue; the password is random.
        EXPECT_EQ(user.rfind("07EA-0302-0A0", 0), 0u) << user;
        EXPECT_EQ(pass.size(), 32u);
        EXPECT_EQ(pass.find(kSn), std::string::npos);
        LoginRow row = login_row(root, user);
        ASSERT_TRUE(row.found);
        EXPECT_EQ(row.mqttfd, 0);
        EXPECT_GE(row.sTime, 600);
        EXPECT_LE(row.sTime, 602);
        EXPECT_EQ(row.privatePwd.size(), 16u);
        // Nothing secret reaches the console.
        EXPECT_EQ(gw.output().find(pass), std::string::npos);
        EXPECT_EQ(gw.output().find(row.privatePwd), std::string::npos);

        {
            e2e::PahoClient app("udp-app", kSn);
            ASSERT_EQ(app.connect_with(user.c_str(), pass.c_str()), 0);
            ASSERT_EQ(app.subscribe_replies(), 0);
            std::string reply = app.request("{\"cmd\":\"getVersion\",\"msgId\":\"u1\"}", "\"getVersionRes\"");
            EXPECT_NE(reply.find("\"gwSn\":\t\"" + kSn + "\""), std::string::npos) << reply;
        }
        // A second discovery gets a second login; a wrong password gets nothing.
        Discovery again = discover("-n 1 -w 15000");
        ASSERT_TRUE(again.answered);
        EXPECT_NE(again.fields["username"] + again.fields["passwd"], user + pass);
        e2e::PahoClient wrong("udp-wrong", kSn);
        EXPECT_EQ(wrong.connect_with(user.c_str(), (pass + "x").c_str()), 4);
        // The second login is still in use when the gateway stops.
        holder = std::make_unique<e2e::PahoClient>("udp-holder", kSn);
        ASSERT_EQ(holder->connect_with(again.fields["username"].c_str(), again.fields["passwd"].c_str()), 0);
        ASSERT_TRUE(e2e::wait_until([&] { return login_row(root, again.fields["username"]).mqttfd > 0; }));
        second = again.fields["username"];
        gw.stop();
    }
    holder.reset();
    // The gateway comes back 45 minutes later: the unused login aged out at the first expiry
    // pass; the one its connection held when the process ended is let go now and ages from here.
    e2e::Process gw;
    start(gw, "2026-03-02 10:45:00");
    ASSERT_TRUE(e2e::wait_until([&] { return !login_row(root, user).found; }, 60000ms)) << gw.output();
    e2e::PahoClient late("udp-late", kSn);
    EXPECT_EQ(late.connect_with(user.c_str(), pass.c_str()), 4);
    LoginRow held = login_row(root, second);
    ASSERT_TRUE(held.found);
    EXPECT_EQ(held.mqttfd, 0);
    EXPECT_GE(held.sTime, 645);
    EXPECT_LE(held.sTime, 647);
    gw.stop();
}

TEST_F(UdpDiscovery, AnswersFollowTheRequest) {
    e2e::Process gw;
    start(gw);
    // Naming this gateway: answered without a login.
    Discovery named = discover("-n 1 -w 15000 -s " + kSn);
    ASSERT_TRUE(named.answered) << gw.output();
    EXPECT_EQ(named.fields["gwSn"], kSn);
    EXPECT_EQ(named.fields.count("username"), 0u);
    // Naming another gateway: this one still answers, with a login.
    Discovery other = discover("-n 1 -w 15000 -s FFFFFFFFFFFF");
    ASSERT_TRUE(other.answered);
    EXPECT_FALSE(other.fields["username"].empty());
    // A wrong key A: the command word does not decode and nothing answers.
    EXPECT_FALSE(discover("-w 1500 -ka WrongKeyWrongKey").answered);
    // While encryption is on, a plain "discover" gets no answer.
    EXPECT_FALSE(discover("-w 1500 -plain").answered);
    gw.stop();
}

TEST_F(UdpDiscovery, PlainDiscoverWhileEncryptionIsOff) {
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    e2e::Process gw;
    start(gw);
    Discovery d = discover("-n 1 -w 15000 -plain");
    ASSERT_TRUE(d.answered) << gw.output();
    EXPECT_EQ(d.fields["gwSn"], kSn);
    EXPECT_EQ(d.fields.count("username"), 0u);
    EXPECT_FALSE(discover("-w 1500").answered);  // an encrypted one is not understood now
    gw.stop();
}

TEST_F(UdpDiscovery, ChannelTotalListsTheWiredAndTheStoredRadioChannels) {
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
    {
        // A radio channel stored by an earlier run.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/DALI/channel.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "create table channeltable(channel int); insert into channeltable values(7);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    e2e::Process gw;
    start(gw);
    Discovery d = discover("-n 1 -w 15000 -plain");
    ASSERT_TRUE(d.answered) << gw.output();
    EXPECT_EQ(d.fields["channelTotal"], "0,1,2,3,7");
    gw.stop();
}

TEST_F(UdpDiscovery, AnnouncementEvery10sCarriesTheEncryptedIdentity) {
    int s = e2e::multicast_listener(50560);
    ASSERT_GE(s, 0);
    e2e::Process gw;
    start(gw);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << gw.output();
    char buf[2048] = {};
    ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    auto value = [&](const std::string& key) {
        auto k = text.find("\"" + key + "\":\t\"");
        if (k == std::string::npos) return std::string();
        k += key.size() + 5;
        return text.substr(k, text.find('"', k) - k);
    };
    EXPECT_EQ(e2e::ctr_decrypt_hex(value("gwSn"), ORV_MODULE_KEY, ORV_UDP_IV_A), kSn) << text;
    EXPECT_EQ(e2e::ctr_decrypt_hex(value("ip"), ORV_MODULE_KEY, ORV_UDP_IV_A), "192.0.2.10") << text;
    close(s);
    gw.stop();
}

TEST_F(UdpDiscovery, SettingsFileMovesGroupAndPortsButNotTheAnnouncement) {
    root.write_file("/DALI/multicastInfor.json", "{\"ipAddr\":\"239.1.2.3\",\"port\":1901,\"sendPort\":50570}");
    int s = e2e::multicast_listener(50560);
    ASSERT_GE(s, 0);
    e2e::Process gw;
    start(gw);
    Discovery d = discover("-n 1 -w 15000 -g 239.1.2.3 -p 1901 -r 50570");
    ASSERT_TRUE(d.answered) << gw.output();
    EXPECT_EQ(d.fields["gwSn"], kSn);
    // The default group and port hear nothing.
    EXPECT_FALSE(discover("-w 1500").answered);
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    close(s);
    gw.stop();
}

TEST_F(UdpDiscovery, ClientWithoutCredentialsIsHandedAWorkingLogin) {
    e2e::Process gw;
    start(gw);
    e2e::PahoClient anon("udp-anon", kSn);
    ASSERT_EQ(anon.connect_with(nullptr, nullptr), 0);
    std::string offer = anon.receive(15000);
    ASSERT_EQ(anon.last_topic(), "/client/reciver/") << offer;
    auto value = [&](const std::string& key) {
        auto k = offer.find("\"" + key + "\":\t\"");
        if (k == std::string::npos) return std::string();
        k += key.size() + 5;
        return offer.substr(k, offer.find('"', k) - k);
    };
    EXPECT_EQ(value("gwSn"), kSn);
    std::string user = e2e::ctr_decrypt_hex(value("username"), ORV_UDP_KEY_A, ORV_UDP_IV_A);
    std::string pass = e2e::ctr_decrypt_hex(value("passwd"), ORV_UDP_KEY_A, ORV_UDP_IV_A);
    ASSERT_FALSE(user.empty()) << offer;
    e2e::PahoClient app("udp-app2", kSn);
    ASSERT_EQ(app.connect_with(user.c_str(), pass.c_str()), 0);
    ASSERT_EQ(app.subscribe_replies(), 0);
    EXPECT_NE(app.request("{\"cmd\":\"getVersion\",\"msgId\":\"a2\"}", "\"getVersionRes\"").find("\"a2\""),
              std::string::npos);
    gw.stop();
}
