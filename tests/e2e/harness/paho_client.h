// A Paho C client for the end-to-end tests: connects to the gateway's broker on 127.0.0.1:1883,
// subscribes to the reply topic, publishes commands and takes the messages one at a time.
#pragma once
#include <MQTTClient.h>

#include <string>

namespace e2e {

class PahoClient {
public:
    PahoClient(const char* id, std::string cmd_topic, std::string reply_topic)
        : cmd_topic_(std::move(cmd_topic)), reply_topic_(std::move(reply_topic)) {
        MQTTClient_create(&c_, "tcp://127.0.0.1:1883", id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    }
    ~PahoClient() {
        if (connected_) MQTTClient_disconnect(c_, 500);
        MQTTClient_destroy(&c_);
    }
    PahoClient(const PahoClient&) = delete;
    PahoClient& operator=(const PahoClient&) = delete;

    bool connect() {
        MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
        o.keepAliveInterval = 60;
        connected_ = MQTTClient_connect(c_, &o) == MQTTCLIENT_SUCCESS;
        return connected_ && MQTTClient_subscribe(c_, reply_topic_.c_str(), 1) == MQTTCLIENT_SUCCESS;
    }
    bool publish(const std::string& text) {
        MQTTClient_deliveryToken tok;
        if (MQTTClient_publish(c_, cmd_topic_.c_str(), static_cast<int>(text.size()), text.data(), 1, 0, &tok) !=
            MQTTCLIENT_SUCCESS)
            return false;
        return MQTTClient_waitForCompletion(c_, tok, 3000) == MQTTCLIENT_SUCCESS;
    }
    // Next message, "" when none came in time.
    std::string receive(int ms) {
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        if (MQTTClient_receive(c_, &topic, &tlen, &m, static_cast<unsigned long>(ms)) != MQTTCLIENT_SUCCESS || !m)
            return "";
        std::string text(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen));
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
        return text;
    }

private:
    MQTTClient c_{};
    bool connected_ = false;
    std::string cmd_topic_, reply_topic_;
};

}  // namespace e2e
