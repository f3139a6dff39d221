// orv-mqtt-client: a small Paho C client that talks to a gateway's built-in broker the way an app
// does: one connection subscribes to the reply topic and publishes the requests, so the replies
// (which go only to the requesting connection) come back to it. Prints every message received.
//
//   orv-mqtt-client -s SERIAL [-h host] [-p port] [-u user -P password] [-q qos] [-w seconds]
//                   'JSON request' ...
#include <MQTTClient.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage() {
    fprintf(stderr,
            "usage: orv-mqtt-client -s SERIAL [-h host] [-p port] [-u user -P password] [-q qos] [-w seconds] "
            "[-e text] 'JSON request' ...\n"
            "  -w: how long to listen for replies; -e: stop at the first reply that contains text\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", port = "1883", sn, user, pass, until;
    int qos = 1;
    long wait_s = 3;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-h")
            host = value();
        else if (a == "-p")
            port = value();
        else if (a == "-s")
            sn = value();
        else if (a == "-u")
            user = value();
        else if (a == "-P")
            pass = value();
        else if (a == "-q")
            qos = atoi(value().c_str());
        else if (a == "-w")
            wait_s = atol(value().c_str());
        else if (a == "-e")
            until = value();
        else
            requests.push_back(a);
    }
    if (sn.empty() || qos < 0 || qos > 2) {
        usage();
        return 2;
    }
    std::string uri = "tcp://" + host + ":" + port;
    std::string reply_topic = "/" + sn + "/client/reciver/";
    std::string cmd_topic = "/" + sn + "/server/publish/";
    MQTTClient client;
    if (MQTTClient_create(&client, uri.c_str(), "orv-mqtt-client", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS)
        return 1;
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 30;
    if (!user.empty()) opts.username = user.c_str();
    if (!pass.empty()) opts.password = pass.c_str();
    int rc = MQTTClient_connect(client, &opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        fprintf(stderr, "connect to %s refused: %d\n", uri.c_str(), rc);
        MQTTClient_destroy(&client);
        return 1;
    }
    rc = MQTTClient_subscribe(client, reply_topic.c_str(), qos);
    if (rc != MQTTCLIENT_SUCCESS) fprintf(stderr, "subscribe %s refused: %d\n", reply_topic.c_str(), rc);
    for (const auto& r : requests) {
        MQTTClient_deliveryToken tok;
        if (MQTTClient_publish(client, cmd_topic.c_str(), static_cast<int>(r.size()), r.data(), qos, 0, &tok) !=
            MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "publish failed\n");
            continue;
        }
        if (qos) MQTTClient_waitForCompletion(client, tok, 3000);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (std::chrono::steady_clock::now() < end) {
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        if (MQTTClient_receive(client, &topic, &tlen, &m, 200) != MQTTCLIENT_SUCCESS) break;
        if (!m) continue;
        printf("%s %.*s\n", topic ? topic : "", m->payloadlen, static_cast<char*>(m->payload));
        fflush(stdout);
        std::string text(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen));
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
        if (!until.empty() && text.find(until) != std::string::npos) break;
    }
    MQTTClient_disconnect(client, 500);
    MQTTClient_destroy(&client);
    return 0;
}
