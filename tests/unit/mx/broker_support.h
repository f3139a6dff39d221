// A broker client of the single-bus tests: one end of a socket pair adopted by the running
// broker, logged in without credentials, that reads the PUBLISH payloads sent to it.
#pragma once
#include <string>

namespace mxtest {

// Makes sn the gateway's serial number and starts the broker on the reply and command topics of
// that serial number; mqtt_server_init's result (0 when it runs).
int serve_as(const char* sn);

struct Client {
    int fd = -1;
    int client = -1;
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    std::string read_bytes(size_t n, int ms);
    // The payload of the next PUBLISH, empty when none comes within ms.
    std::string next_publish(int ms = 5000);
    // Subscribes to the topic (SUBSCRIBE, then waits for the SUBACK).
    bool subscribe(const std::string& topic);
};

}  // namespace mxtest
