/*
 * Drives one synchronous Paho client: publish sends to a topic built from sn_, and receive pulls
 * one queued message at a time. request joins the two, so connect and a subscription must come
 * before it.
 */
#include "mqtt_app.h"

#include <chrono>

namespace e2e {

MqttApp::MqttApp(const std::string& id, const std::string& sn, const std::string& uri) : sn_(sn) {
    MQTTClient_create(&c_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
}

MqttApp::~MqttApp() {
    // Gives messages in flight up to 500 ms; the handle is destroyed whether or not a connection
    // was made.
    if (connected_) MQTTClient_disconnect(c_, 500);
    MQTTClient_destroy(&c_);
}

int MqttApp::connect(const char* user, const char* pass) {
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.username = user;
    o.password = pass;
    o.keepAliveInterval = 30;
    int rc = MQTTClient_connect(c_, &o);
    connected_ = rc == MQTTCLIENT_SUCCESS;
    return rc;
}

int MqttApp::subscribe_replies(int qos) { return subscribe("/" + sn_ + "/client/reciver/", qos); }

int MqttApp::subscribe(const std::string& topic, int qos) { return MQTTClient_subscribe(c_, topic.c_str(), qos); }

bool MqttApp::publish(const std::string& text, int qos) {
    MQTTClient_deliveryToken tok;
    std::string topic = "/" + sn_ + "/server/publish/";
    if (MQTTClient_publish(c_, topic.c_str(), static_cast<int>(text.size()), text.data(), qos, 0, &tok) !=
        MQTTCLIENT_SUCCESS)
        return false;
    // QoS 0 has no acknowledgement to wait for; otherwise true means the delivery completed within
    // 3 s.
    return qos == 0 || MQTTClient_waitForCompletion(c_, tok, 3000) == MQTTCLIENT_SUCCESS;
}

std::string MqttApp::receive(int ms) {
    char* topic = nullptr;
    int tlen = 0;
    MQTTClient_message* m = nullptr;
    // Paho reports success with a null message on a timeout, hence the second test.
    if (MQTTClient_receive(c_, &topic, &tlen, &m, static_cast<unsigned long>(ms)) != MQTTCLIENT_SUCCESS || !m)
        return "";
    // The payload carries no terminating zero, so its length bounds the copy, made before the
    // message is freed.
    std::string text(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen));
    last_topic_ = topic ? topic : "";
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return text;
}

std::string MqttApp::request(const std::string& text, const std::string& want, int ms) {
    if (!publish(text)) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Messages without want are dropped. The deadline is checked between 200 ms waits: with ms
    // 500, the last starts near 400 and ends near 600.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string m = receive(200);
        if (!m.empty() && m.find(want) != std::string::npos) return m;
    }
    return "";
}

}  // namespace e2e
