// Cloud connection of ORVANTIK-MX end to end: the real program in its namespace, a mosquitto
// broker on loopback as the cloud (login required), a Paho client on the cloud topics. The
// five settings open the link; cloud commands are answered on the cloud; the link comes back
// after a restart and after the broker went away; a wrong address or login leaves the gateway
// working locally with a clear log, and the password shows up in no log.
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>

#include "mx_gateway.h"

namespace {

using e2e::MxGateway;

constexpr int kCloudPort = 18883;
const std::string kUser = "gw-cloud";
const std::string kPass = "Cl0ud-Secret-9";
const std::string kCloudUri = "tcp://127.0.0.1:" + std::to_string(kCloudPort);

class MxCloud : public MxGateway {
protected:
    void TearDown() override {
        cloud.reset();
        stop_broker();
        MxGateway::TearDown();
    }

    // mosquitto on loopback, anonymous clients refused.
    void start_broker() {
        const std::string dir = root.path("/cloud");
        root.mkdir("/cloud");
        ASSERT_TRUE(e2e::sh("mosquitto_passwd -b -c " + dir + "/passwd " + kUser + " " + kPass));
        root.write_file("/cloud/mosquitto.conf", "listener " + std::to_string(kCloudPort) +
                                                     " 127.0.0.1\nallow_anonymous false\npassword_file " + dir +
                                                     "/passwd\nuser root\npersistence false\n");
        ASSERT_TRUE(broker.start(root, "/usr/sbin/mosquitto", {"-c", dir + "/mosquitto.conf"}));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(kCloudPort); }, std::chrono::seconds(20)))
            << broker.output();
    }
    void stop_broker() {
        if (broker.running()) broker.stop();
    }

    // The cloud side: publishes on the gateway's command topic, listens on its push topic.
    bool connect_cloud() {
        const std::string sn = e2e::kMxSn;
        cloud = std::make_unique<e2e::PahoClient>("cloud-app", e2e::cmd_topic(sn),
                                                  e2e::reply_topic(sn), kCloudUri);
        if (cloud->connect_with(kUser.c_str(), kPass.c_str()) != 0) return false;
        return cloud->subscribe_replies(1) == 0;
    }

    std::string settings(const std::string& addr, const std::string& user, const std::string& pass) {
        const std::string key = ORV_UDP_KEY_A, iv = ORV_UDP_IV_A;
        auto enc = [&](const std::string& t) { return e2e::to_hex(e2e::aes128_ctr(t, key, iv)); };
        return R"({"cmd":"setGwIpInfor","msgId":"c","mode":"dhcp","emqAddr":")" + enc(addr) + R"(","emqPort":")" +
               enc(std::to_string(kCloudPort)) + R"(","emqUsername":")" + enc(user) + R"(","emqPasswd":")" + enc(pass) +
               R"(","emqClientId":")" + enc("gw-cloud-01") + "\"}";
    }

    // A cloud "getVersion" answered on the push topic; retried while the gateway (re)connects.
    bool cloud_answers(const std::string& msgId) {
        return e2e::wait_until(
            [&] {
                const std::string r =
                    cloud->request(R"({"cmd":"getVersion","msgId":")" + msgId + "\"}", "\"msgId\":\t\"" + msgId + "\"", 1000);
                return !r.empty() && cloud->last_topic() == e2e::reply_topic(e2e::kMxSn);
            },
            std::chrono::seconds(60));
    }

    // The first multicast datagram on s that holds part, "" when none comes.
    static std::string datagram_with(int s, const std::string& part) {
        for (int i = 0; i < 20; ++i) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1) continue;
            char buf[4096] = {};
            const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(part) != std::string::npos) return buf;
        }
        return "";
    }

    e2e::Process broker;
    std::unique_ptr<e2e::PahoClient> cloud;
};

TEST_F(MxCloud, CloudCommandsAreAnsweredAndTheLinkSurvivesRestartAndBrokerLoss) {
    start_broker();
    ASSERT_TRUE(connect_cloud()) << broker.output();
    const int s = e2e::multicast_listener(50569);
    ASSERT_GE(s, 0);
    const std::string good = settings("127.0.0.1:" + std::to_string(kCloudPort), kUser, kPass);
    ASSERT_NE(reply_to(good), "");
    ASSERT_TRUE(cloud_answers("v1")) << gw.output().substr(0, 6000);
    // Once connected the gateway announces itself with the link status.
    const std::string hello = datagram_with(s, "\"EmqLinkStatus\"");
    close(s);
    EXPECT_NE(hello.find("\"cmd\":\t\"discoverRes\""), std::string::npos) << hello;
    EXPECT_NE(hello.find("\"port\":\t1875"), std::string::npos) << hello;
    EXPECT_NE(hello.find("\"EmqLinkStatus\":\t\"success\""), std::string::npos) << hello;
    EXPECT_NE(hello.find(std::string("\"gwSn\":\t\"") + e2e::kMxSn + "\""), std::string::npos) << hello;

    // Settings sent over the cloud link replace that very link; it comes up again.
    ASSERT_TRUE(cloud->publish(good));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::count_of(gw.output(), "client subscribe successed!") >= 2; },
                                std::chrono::seconds(60)));
    ASSERT_TRUE(cloud_answers("v1b")) << gw.output().substr(0, 6000);
    // A local command's reply goes to the local client and to the cloud as well.
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"local1"})", "local1"), "");
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) seen = cloud->receive(500).find("\"local1\"") != std::string::npos;
    EXPECT_TRUE(seen);

    // The stored settings open the link again after a restart.
    restart_gateway();
    ASSERT_TRUE(cloud_answers("v2")) << gw.output().substr(0, 6000);

    // The broker goes away and comes back: the gateway reconnects by itself and keeps serving
    // local clients meanwhile.
    cloud.reset();
    stop_broker();
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"while-down"})", "while-down"), "");
    start_broker();
    ASSERT_TRUE(connect_cloud()) << broker.output();
    ASSERT_TRUE(cloud_answers("v3")) << gw.output().substr(0, 6000);

    EXPECT_EQ(gw.output().find(kPass), std::string::npos);
    EXPECT_EQ(root.read_file("/mqttClient.log").find(kPass), std::string::npos);
}

TEST_F(MxCloud, AnUnreachableBrokerOrARefusedLoginLeavesTheGatewayWorking) {
    start_broker();
    const struct {
        const char* what;
        std::string addr, user, pass;
    } cases[] = {
        {"closed port", "127.0.0.1:1", kUser, kPass},
        {"wrong password", "127.0.0.1:" + std::to_string(kCloudPort), kUser, "not-the-password"},
        {"unknown user", "127.0.0.1:" + std::to_string(kCloudPort), "nobody", kPass},
    };
    for (const auto& c : cases) {
        const size_t before = e2e::count_of(gw.output(), "init error");
        ASSERT_NE(reply_to(settings(c.addr, c.user, c.pass)), "") << c.what;
        EXPECT_TRUE(e2e::wait_until([&] { return e2e::count_of(gw.output(), "init error") > before; },
                                    std::chrono::seconds(60)))
            << c.what;
        EXPECT_NE(root.read_file("/mqttClient.log").find("mqtt Failed to connect, return code"), std::string::npos)
            << c.what;
        EXPECT_TRUE(gw.running()) << c.what;
        EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"after"})", "after"), "") << c.what;
        EXPECT_EQ(gw.output().find(c.pass), std::string::npos) << c.what;
    }
}

// Replacements while replies stream to the cloud from two sides: none goes through a client
// being torn down (the sanitizer build would stop the program), nothing deadlocks.
TEST_F(MxCloud, ReplacementsWhileRepliesStreamOut) {
    start_broker();
    ASSERT_TRUE(connect_cloud()) << broker.output();
    const std::string good = settings("127.0.0.1:" + std::to_string(kCloudPort), kUser, kPass);
    ASSERT_NE(reply_to(good), "");
    ASSERT_TRUE(cloud_answers("up"));
    // A second local client in its own process (one Paho client per process here).
    std::thread local([] {
        const std::string topic = e2e::cmd_topic(e2e::kMxSn);
        // Paced, so that the stream spans the replacements below.
        e2e::sh("for i in $(seq 400); do echo '{\"cmd\":\"getVersion\",\"msgId\":\"busy\"}'; sleep 0.01; done | "
                "mosquitto_pub -h 127.0.0.1 "
                "-p 1883 -i e2e-mx-busy -q 0 -l -t " + topic);
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(reply_to(good), "") << i;
        cloud->publish(R"({"cmd":"getVersion","msgId":"cloud-busy"})", 0);
        if (i == 2) cloud->publish(good, 0);  // one replacement over the link itself
    }
    local.join();
    // The stream reached the gateway, and its replies the cloud.
    EXPECT_TRUE(e2e::wait_until([&] { return cloud->receive(500).find("\"msgId\":\t\"busy\"") != std::string::npos; },
                                std::chrono::seconds(30)));
    EXPECT_TRUE(gw.running());
    EXPECT_TRUE(cloud_answers("after"));
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"local-after"})", "local-after"), "");
}

// A broker that takes the connection but never answers it holds up no command: the link opens
// in the background.
TEST_F(MxCloud, ASilentBrokerHoldsUpNoCommand) {
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18884);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    EXPECT_NE(reply_to(settings("127.0.0.1:18884", kUser, kPass)), "");
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"meanwhile"})", "meanwhile"), "");
    EXPECT_TRUE(e2e::wait_until(
        [&] { return gw.output().find("cloud client connecting to 127.0.0.1:18884") != std::string::npos; },
        std::chrono::seconds(30)));
    close(silent);
}

}  // namespace
