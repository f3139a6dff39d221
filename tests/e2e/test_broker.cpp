// The real ORVANTIK-QUATT's built-in broker in this test's own network namespace: real clients
// (Paho C, mosquitto_pub, mosquitto_sub) log in or not, subscribe to the reply topic, publish
// commands with QoS 0, 1 and 2 and get the "Res" reply on the same connection.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"

using namespace std::chrono_literals;

namespace {

using e2e::sh;

using e2e::kQuick;
using e2e::kCmdTopic;
using e2e::kReplyTopic;
const std::string kSn = e2e::kTestSn;

// A Paho C client that subscribes and publishes on one connection.
struct PahoClient : e2e::PahoClient {
    explicit PahoClient(const char* id) : e2e::PahoClient(id, kSn) {}
    int connect(const char* user = nullptr, const char* pass = nullptr) { return connect_with(user, pass); }
};

class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    }
    void start(bool login_required) {
        if (!login_required)
            root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 15000ms)) << gw.output();
    }
    e2e::Root root;
    e2e::Process gw;
};

}  // namespace

TEST_F(Broker, WithoutLoginGetVersionRoundTripAtEveryQos) {
    start(false);
    PahoClient c("e2e-1");
    ASSERT_EQ(c.connect(), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(c.subscribe(kReplyTopic, 1), MQTTCLIENT_SUCCESS);
    for (int qos : {0, 1, 2}) {
        ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\",\"msgId\":\"v" + std::to_string(qos) + "\"}", qos));
        std::string reply = c.receive();
        EXPECT_EQ(c.last_topic(), kReplyTopic);
        EXPECT_EQ(reply.rfind("{\n\t\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"v" + std::to_string(qos) +
                                  "\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t{\n\t\t\"swVersion\":\t\"",
                              0),
                  0u)
            << reply;
    }
    // Unknown, case-different and reserved names get nothing; the next request is answered.
    for (const char* text : {"{\"cmd\":\"getversion\"}", "{\"cmd\":\"noSuch\"}", "{\"cmd\":\"RS485Report\"}", "oops"})
        ASSERT_TRUE(c.publish(text, 1));
    ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\"}", 1));
    std::string reply = c.receive();
    EXPECT_NE(reply.find("getVersionRes"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("msgId"), std::string::npos) << reply;
    EXPECT_EQ(c.receive(300), "");
    // mosquitto_pub at every QoS is acknowledged; mosquitto_sub may subscribe only to a reply topic.
    for (const char* q : {"0", "1", "2"})
        EXPECT_TRUE(sh(std::string("mosquitto_pub -h 127.0.0.1 -p 1883 -q ") + q + " -t " + kCmdTopic +
                       " -m '{\"cmd\":\"getVersion\"}'"))
            << q;
    for (const std::string& topic : {kReplyTopic, std::string("/client/reciver/"), std::string("#"),
                                     std::string("/other")}) {
        bool reply_topic = topic.find("/client/reciver/") != std::string::npos;
        bool denied = sh("timeout 5 mosquitto_sub -h 127.0.0.1 -p 1883 -E -t '" + topic +
                         "' 2>&1 | grep -q 'subscription requests were denied'");
        EXPECT_EQ(denied, !reply_topic) << topic;
    }
    // The test client does the same round trip on one connection.
    std::string out;
    FILE* p = popen((std::string(ORV_MQTT_CLIENT_BIN) + " -s " + kSn + " -w 2 '{\"cmd\":\"getVersion\",\"msgId\":\"t\"}'")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(out.find(kReplyTopic + " {"), std::string::npos) << out;
    EXPECT_NE(out.find("\"getVersionRes\""), std::string::npos) << out;
    EXPECT_TRUE(gw.running());
    gw.stop();
}

TEST_F(Broker, LoginRequiredByDefault) {
    e2e::store_ha_login(root, "ha-user", "ha-secret");
    start(true);
    PahoClient wrong("e2e-wrong");
    EXPECT_EQ(wrong.connect("ha-user", "nope"), 4);  // CONNACK: bad user name or password
    PahoClient c("e2e-ha");
    ASSERT_EQ(c.connect("ha-user", "ha-secret"), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(c.subscribe(kReplyTopic, 0), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(c.publish("{\"cmd\":\"getVersion\",\"msgId\":\"ha\"}", 1));
    EXPECT_NE(c.receive().find("\"msgId\":\t\"ha\""), std::string::npos);
    // Without credentials the connection is accepted and handed a login, but its commands go nowhere.
    PahoClient anon("e2e-anon");
    ASSERT_EQ(anon.connect(), MQTTCLIENT_SUCCESS);
    std::string offer = anon.receive();
    EXPECT_EQ(anon.last_topic(), "/client/reciver/");
    EXPECT_NE(offer.find("\"cmd\":\t\"discoverRes\""), std::string::npos) << offer;
    EXPECT_NE(offer.find("\"username\""), std::string::npos) << offer;
    EXPECT_NE(anon.subscribe(kReplyTopic, 0), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(anon.publish("{\"cmd\":\"getVersion\"}", 1));
    for (std::string m = anon.receive(500); !m.empty(); m = anon.receive(500))
        EXPECT_EQ(m.find("getVersionRes"), std::string::npos) << m;
    EXPECT_TRUE(sh("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u ha-user -P ha-secret -t " + kCmdTopic + " -m '{}'"));
    EXPECT_FALSE(sh("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u ha-user -P bad -t " + kCmdTopic + " -m '{}'"));
    gw.stop();
}
