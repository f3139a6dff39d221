// A Paho C client for the end-to-end tests: connects to the gateway's broker on 127.0.0.1:1883
// (with or without a login), subscribes to the reply topic, publishes commands on one connection
// (replies go only to the requesting connection) and takes the messages one at a time.
#pragma once
#include <MQTTClient.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// Accepts the messages that contain part.
inline std::function<bool(const std::string&)> holding(const std::string& part) {
    return [part](const std::string& m) { return m.find(part) != std::string::npos; };
}

class PahoClient {
public:
    PahoClient(const char* id, std::string cmd_topic, std::string reply_topic,
               const std::string& uri = "tcp://127.0.0.1:1883")
        : cmd_topic_(std::move(cmd_topic)), reply_topic_(std::move(reply_topic)) {
        MQTTClient_create(&c_, uri.c_str(), id, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    }
    // The command and reply topics of the gateway with serial number sn.
    PahoClient(const char* id, const std::string& sn)
        : PahoClient(id, cmd_topic(sn), reply_topic(sn)) {}
    ~PahoClient() {
        if (connected_) MQTTClient_disconnect(c_, 500);
        MQTTClient_destroy(&c_);
    }
    PahoClient(const PahoClient&) = delete;
    PahoClient& operator=(const PahoClient&) = delete;

    // Connects and subscribes to the reply topic with the given QoS.
    bool connect(int qos = 1) {
        MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
        o.keepAliveInterval = 60;
        connected_ = MQTTClient_connect(c_, &o) == MQTTCLIENT_SUCCESS;
        return connected_ && MQTTClient_subscribe(c_, reply_topic_.c_str(), qos) == MQTTCLIENT_SUCCESS;
    }
    // Connects with a login (or none), without subscribing; the Paho result code (0 accepted, 4 bad
    // user name or password).
    int connect_with(const char* user, const char* pass) {
        MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
        o.username = user;
        o.password = pass;
        o.keepAliveInterval = 30;
        int rc = MQTTClient_connect(c_, &o);
        connected_ = rc == MQTTCLIENT_SUCCESS;
        return rc;
    }
    int subscribe(const std::string& topic, int qos) { return MQTTClient_subscribe(c_, topic.c_str(), qos); }
    int subscribe_replies(int qos = 0) { return subscribe(reply_topic_, qos); }
    bool publish(const std::string& text, int qos = 1) {
        MQTTClient_deliveryToken tok;
        if (MQTTClient_publish(c_, cmd_topic_.c_str(), static_cast<int>(text.size()), text.data(), qos, 0, &tok) !=
            MQTTCLIENT_SUCCESS)
            return false;
        return qos == 0 || MQTTClient_waitForCompletion(c_, tok, 3000) == MQTTCLIENT_SUCCESS;
    }
    // Publishes and returns the first message holding want (e.g. "\"getVersionRes\""), "" if none.
    std::string request(const std::string& text, const std::string& want, int ms = 5000) {
        if (!publish(text)) return "";
        return next_matching(holding(want), ms);
    }
    // The first message that answer accepts within ms, "" when none came; the other messages that
    // came meanwhile are added to others when given.
    std::string next_matching(const std::function<bool(const std::string&)>& answer, int ms,
                              std::vector<std::string>* others = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string m = receive(100);
            if (m.empty()) continue;
            if (answer(m)) return m;
            if (others) others->push_back(m);
        }
        return "";
    }
    // Every message up to the first that holds want, within ms (all that came when none did).
    std::vector<std::string> until(const std::string& want, int ms) {
        std::vector<std::string> got;
        next_matching(
            [&](const std::string& m) {
                got.push_back(m);
                return m.find(want) != std::string::npos;
            },
            ms);
        return got;
    }
    void disconnect() {
        if (connected_) MQTTClient_disconnect(c_, 500);
        connected_ = false;
    }
    const std::string& last_topic() const { return last_topic_; }
    // Next message, "" when none came in time.
    std::string receive(int ms = 5000) {
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        if (MQTTClient_receive(c_, &topic, &tlen, &m, static_cast<unsigned long>(ms)) != MQTTCLIENT_SUCCESS || !m)
            return "";
        std::string text(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen));
        last_topic_ = topic ? topic : "";
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
        return text;
    }

private:
    MQTTClient c_{};
    bool connected_ = false;
    std::string cmd_topic_, reply_topic_;
    std::string last_topic_;
};

// An app that keeps every message it heard, one a line, and looks for answers in all of them.
class CollectingClient : public PahoClient {
public:
    using PahoClient::PahoClient;
    // Collects messages until what was heard holds part (or the time is up).
    bool wait_for(const std::string& part, std::chrono::milliseconds t) {
        if (all_.find(part) != std::string::npos) return true;
        next_matching(
            [&](const std::string& m) {
                all_ += m + "\n";
                return all_.find(part) != std::string::npos;
            },
            static_cast<int>(t.count()));
        return all_.find(part) != std::string::npos;
    }
    const std::string& all() const { return all_; }
    void forget() { all_.clear(); }

private:
    std::string all_;
};

}  // namespace e2e
