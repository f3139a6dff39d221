// An app on the gateway's built-in broker: one Paho C connection that subscribes to the reply
// topic and publishes requests on the command topic, so replies (sent only to the requesting
// connection) come back to it.
#pragma once
#include <MQTTClient.h>

#include <string>

namespace e2e {

class MqttApp {
public:
    MqttApp(const std::string& id, const std::string& sn, const std::string& uri = "tcp://127.0.0.1:1883");
    ~MqttApp();
    MqttApp(const MqttApp&) = delete;
    MqttApp& operator=(const MqttApp&) = delete;

    // The Paho result code (0 = accepted; 4 = bad user name or password).
    int connect(const char* user = nullptr, const char* pass = nullptr);
    // Subscribes to "/<sn>/client/reciver/" (or topic); the Paho result code.
    int subscribe_replies(int qos = 0);
    int subscribe(const std::string& topic, int qos);
    bool publish(const std::string& text, int qos = 1);
    // Next message text, "" when none came in time.
    std::string receive(int ms = 5000);
    // Publishes and returns the first message holding want (e.g. "\"getVersionRes\""), "" if none.
    std::string request(const std::string& text, const std::string& want, int ms = 5000);
    const std::string& last_topic() const { return last_topic_; }

private:
    MQTTClient c_{};
    bool connected_ = false;
    std::string sn_;
    std::string last_topic_;
};

}  // namespace e2e
