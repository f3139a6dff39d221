// orv-mqtt-client: a small Paho C client that talks to a gateway's built-in broker the way an app
// does: one connection subscribes to the reply topic and publishes the requests, so the replies
// (which go only to the requesting connection) come back to it. Prints every message received
// and returns as soon as each request has its reply ("<cmd>Res", or the name the command
// reference gives for it, with the request's "msgId" when it had one), or the text given with -e
// has come, or the wait is over.
//
//   orv-mqtt-client -s SERIAL [-h host] [-p port] [-u user -P password] [-q qos] [-w seconds]
//                   [-e text] [-c] 'JSON request' ...
//
// Exit status: 0 answered, 1 refused (connection, subscription or publish, or a reply with
// "ack" false, named in words), 2 usage, 3 no reply (or no -e text) within the wait.
#include <MQTTClient.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../testutil/mqtt_topics.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: orv-mqtt-client -s SERIAL [-h host] [-p port] [-u user -P password] [-q qos] [-w seconds] "
            "[-e text] [-c] 'JSON request' ...\n"
            "  -w: longest wait for the replies (default 3 s); -e: stop at the first message that contains text\n"
            "  -c: print each message on one line\n"
            "  exit status: 0 answered, 1 refused (also a reply with \"ack\" false), 2 usage, 3 no reply in time\n");
}

// CONNACK return codes (MQTT 3.1.1) and Paho's own failures, in words.
std::string connect_error(int rc) {
    switch (rc) {
        case 1: return "unacceptable protocol version (1)";
        case 2: return "identifier rejected (2)";
        case 3: return "server unavailable (3)";
        case 4: return "bad user name or password (4)";
        case 5: return "not authorised (5)";
        default: break;
    }
    const char* s = MQTTClient_strerror(rc);
    return std::string(s ? s : "error") + " (" + std::to_string(rc) + ")";
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string json_text(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// What the reply to one request looks like: its "cmd" + "Res" (or a name the command reference
// lists instead, which may differ between the two programs) and its "msgId" if it had one.
struct awaited_t {
    std::string cmd;                 // the name printed when no reply came
    std::vector<std::string> names;  // every reply name that answers the request
    std::string msg_id;
    bool has_msg_id = false;
    bool answered = false;
    bool refused = false;  // its reply said "ack": false
};

// Requests whose reply is not named "<cmd>Res" on at least one of the programs.
struct reply_names_t {
    const char* request;
    const char* replies[2];
};
constexpr reply_names_t kOtherReplyNames[] = {
    {"importGatewayData", {"exportGatewayDataRes", "importGatewayDataRes"}},
    {"addOneClickExe", {"addoneClickExeRes", "addOneClickExeRes"}},
    {"setSensorArgv", {"setSensorArgvRes", "addSensorObjRes"}},
    {"getSensorArgv", {"getDevParamRes", "getSensorArgvRes"}},
    {"getPanelArg", {"getDevParamRes", nullptr}},
};

awaited_t awaited_for(const std::string& request) {
    awaited_t a;
    json_ptr j(cJSON_Parse(request.c_str()), cJSON_Delete);
    if (!j) return a;
    const std::string cmd = json_text(j.get(), "cmd");
    if (!cmd.empty()) {
        a.cmd = cmd + "Res";
        a.names.push_back(a.cmd);
        for (const auto& other : kOtherReplyNames)
            if (cmd == other.request) {
                a.names.clear();
                for (const char* name : other.replies)
                    if (name) a.names.emplace_back(name);
                a.cmd = a.names.front();
            }
    }
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(j.get(), "msgId");
    a.has_msg_id = cJSON_IsString(id) && id->valuestring;
    if (a.has_msg_id) a.msg_id = id->valuestring;
    return a;
}

bool answers(const awaited_t& a, const cJSON* msg) {
    const std::string name = json_text(msg, "cmd");
    bool named = false;
    for (const auto& n : a.names) named = named || n == name;
    if (!named) return false;
    return !a.has_msg_id || json_text(msg, "msgId") == a.msg_id;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", port = "1883", sn, user, pass, until;
    int qos = 1;
    long wait_s = 3;
    bool compact = false;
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
        else if (a == "-c")
            compact = true;
        else if (a == "--help") {
            usage();
            return 2;
        } else
            requests.push_back(a);
    }
    if (sn.empty() || qos < 0 || qos > 2 || wait_s < 0) {
        usage();
        return 2;
    }
    std::string uri = "tcp://" + host + ":" + port;
    const std::string replies = reply_topic(sn);
    const std::string commands = cmd_topic(sn);
    MQTTClient client;
    if (MQTTClient_create(&client, uri.c_str(), "orv-mqtt-client", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS) {
        fprintf(stderr, "cannot create a client for %s\n", uri.c_str());
        return 1;
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 30;
    opts.MQTTVersion = MQTTVERSION_3_1_1;  // what the gateway's broker speaks
    if (!user.empty()) opts.username = user.c_str();
    if (!pass.empty()) opts.password = pass.c_str();
    int rc = MQTTClient_connect(client, &opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        fprintf(stderr, "connect to %s refused: %s\n", uri.c_str(), connect_error(rc).c_str());
        MQTTClient_destroy(&client);
        return 1;
    }
    auto finish = [&](int status) {
        MQTTClient_disconnect(client, 500);
        MQTTClient_destroy(&client);
        return status;
    };
    rc = MQTTClient_subscribe(client, replies.c_str(), qos);
    if (rc != MQTTCLIENT_SUCCESS) {
        if (rc == MQTT_BAD_SUBSCRIBE)
            fprintf(stderr, "subscribe %s refused by the broker (0x80)\n", replies.c_str());
        else
            fprintf(stderr, "subscribe %s failed: %s\n", replies.c_str(), connect_error(rc).c_str());
        return finish(1);
    }
    std::vector<awaited_t> awaited;
    for (const auto& r : requests) {
        MQTTClient_deliveryToken tok;
        rc = MQTTClient_publish(client, commands.c_str(), static_cast<int>(r.size()), r.data(), qos, 0, &tok);
        if (rc == MQTTCLIENT_SUCCESS && qos) rc = MQTTClient_waitForCompletion(client, tok, 3000);
        if (rc != MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "publish on %s failed: %s\n", commands.c_str(), connect_error(rc).c_str());
            return finish(1);
        }
        awaited.push_back(awaited_for(r));
    }
    // Done when every request that names a command has its reply (or the -e text came).
    auto done = [&] {
        if (!until.empty()) return false;
        bool any = false;
        for (const auto& a : awaited) {
            if (a.cmd.empty()) continue;
            any = true;
            if (!a.answered) return false;
        }
        return any;
    };
    bool seen_until = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (!done() && std::chrono::steady_clock::now() < end) {
        char* topic = nullptr;
        int tlen = 0;
        MQTTClient_message* m = nullptr;
        if (MQTTClient_receive(client, &topic, &tlen, &m, 200) != MQTTCLIENT_SUCCESS) {
            fprintf(stderr, "connection to %s lost\n", uri.c_str());
            return finish(1);
        }
        if (!m) continue;
        std::string text(static_cast<char*>(m->payload), static_cast<size_t>(m->payloadlen));
        std::string shown = topic ? topic : "";
        MQTTClient_freeMessage(&m);
        MQTTClient_free(topic);
        json_ptr j(cJSON_Parse(text.c_str()), cJSON_Delete);
        std::string printed = text;
        if (compact && j) {
            std::unique_ptr<char, decltype(&free)> one(cJSON_PrintUnformatted(j.get()), &free);
            if (one) printed = one.get();
        }
        printf("%s %s\n", shown.c_str(), printed.c_str());
        fflush(stdout);
        if (j)
            for (auto& a : awaited)
                if (!a.answered && answers(a, j.get())) {
                    a.answered = true;
                    a.refused = cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(j.get(), "ack"));
                }
        if (!until.empty() && text.find(until) != std::string::npos) {
            seen_until = true;
            break;
        }
    }
    if (!until.empty() && !seen_until) {
        fprintf(stderr, "no message with \"%s\" within %ld s\n", until.c_str(), wait_s);
        return finish(3);
    }
    for (const auto& a : awaited)
        if (!a.cmd.empty() && !a.answered) {
            fprintf(stderr, "no %s reply within %ld s\n", a.cmd.c_str(), wait_s);
            return finish(3);
        }
    int status = 0;
    for (const auto& a : awaited)
        if (a.refused) {
            fprintf(stderr, "%s refused: the reply says \"ack\":false\n", a.cmd.c_str());
            status = 1;
        }
    return finish(status);
}
