// The built-in broker with real clients: mosquitto_pub/mosquitto_sub and a Paho C client.
#include <MQTTClient.h>

#include "broker_fixture.h"

namespace {

// ---- real clients ----

TEST_F(Dispatcher, MosquittoClientsPublishCommandsAndReceiveReports) {
    std::string port = std::to_string(broker_port);
    std::string out;
    std::atomic<int> sub_rc{-1};
    // mosquitto_sub blocks until one message has come (-C 1) or 8 seconds are over (-W 8), so it
    // needs a thread of its own. That thread also fills out, which may be read only after the
    // join.
    std::thread sub([&] {
        sub_rc = plat_run_capture({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", kReplyTopic, "-q", "1", "-C",
                                   "1", "-W", "8", "-i", "sub-1"},
                                  &out);
    });
    // Broadcast until the subscriber has it.
    std::string report = "{\"cmd\":\"devStatus\"}";
    // A broadcast made before the subscription takes effect never reaches this client, and that
    // moment is not visible here, so the report is repeated. Sixty rounds of 100 ms sleep for 6
    // seconds, which stays within the subscriber's 8.
    for (int i = 0; i < 60 && sub_rc.load() < 0; ++i) {
        mqtt_publish(kReplyTopic.c_str(), report.c_str(), static_cast<int>(report.size()), 0, 0);
        std::this_thread::sleep_for(100ms);
    }
    sub.join();
    EXPECT_EQ(sub_rc.load(), 0);
    // mosquitto_sub prints the payload and a newline, and -C 1 ends it after the first message, so
    // the repeated broadcasts do not show up here.
    EXPECT_EQ(out, report + "\n");
    mqtt_command_handler_set(recording_handler);
    // plat_run returns the exit status, so one publisher has ended before the next starts; the
    // checks on received by index rely on that order.
    for (const char* q : {"0", "1", "2"}) {
        std::string msg = std::string("{\"cmd\":\"q") + q + "\"}";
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
    // At QoS 1 mosquitto_pub waits for the PUBACK, so exit status 0 means the login was accepted
    // and the publish acknowledged.
    EXPECT_EQ(plat_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", kCmdTopic, "-q", "1", "-u", "ha-m", "-P",
                        "ha-m-secret", "-m", "{}"}),
              0);
    EXPECT_NE(plat_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", kCmdTopic, "-q", "1", "-u", "ha-m", "-P",
                        "wrong", "-m", "{}"}),
              0);
    // Without credentials: connected, refused the subscription, and handed a generated login.
    std::string out;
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
    will.topicName = "/will/topic";
    will.message = "gone";
    // In CONNECT the will's topic and message stand before the user name, so the login succeeds
    // only if the broker steps over them correctly. opts holds just a pointer, so will has to
    // outlive the connect call.
    opts.will = &will;
    opts.username = "ha-p";
    opts.password = "ha-p-secret";
    opts.cleansession = 1;
    opts.keepAliveInterval = 30;
    ASSERT_EQ(MQTTClient_connect(client, &opts), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_subscribe(client, kReplyTopic.c_str(), 1), MQTTCLIENT_SUCCESS);
    const char* req = "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\"}";
    MQTTClient_deliveryToken tok;
    for (int qos : {0, 1, 2}) {
        ASSERT_EQ(MQTTClient_publish(client, kCmdTopic.c_str(), static_cast<int>(strlen(req)), req, qos, 0, &tok),
                  MQTTCLIENT_SUCCESS);
        // QoS 0 has no acknowledgement to wait for. A reply that arrives during the wait is kept
        // by the Paho client for the receive call below.
        if (qos) {
            EXPECT_EQ(MQTTClient_waitForCompletion(client, tok, 3000), MQTTCLIENT_SUCCESS);
        }
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        ASSERT_EQ(MQTTClient_receive(client, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
        // A timeout also returns MQTTCLIENT_SUCCESS, but with a null message, so the status alone
        // does not prove that a reply came.
        ASSERT_NE(m, nullptr) << qos;
        EXPECT_EQ(std::string(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen)), kVersionReply);
        EXPECT_STREQ(topic, kReplyTopic.c_str());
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
    // The requester's reply is read first: once it is here the broker has sent it, and the silence
    // checked on the other client means something.
    ASSERT_EQ(MQTTClient_receive(client, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
    ASSERT_NE(m, nullptr);
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    EXPECT_EQ(MQTTClient_receive(other, &topic, &tlen, &m, 500), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(m, nullptr);
    const char* online = "{\"cmd\":\"onlineStatus\"}";
    // QoS 2 is asked for, while client subscribed with 1 and other with 2, so this one broadcast
    // goes out at two different levels.
    mqtt_publish(kReplyTopic.c_str(), online, static_cast<int>(strlen(online)), 0, 2);
    for (MQTTClient* c : {&client, &other}) {
        ASSERT_EQ(MQTTClient_receive(*c, &topic, &tlen, &m, 5000), MQTTCLIENT_SUCCESS);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen)), online);
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
    }
    // The timeout gives QoS exchanges still in flight up to a second to finish. Destroy takes the
    // handle's address, hence the loop over pointers.
    for (MQTTClient* c : {&client, &other}) {
        MQTTClient_disconnect(*c, 1000);
        MQTTClient_destroy(c);
    }
}

}  // namespace
