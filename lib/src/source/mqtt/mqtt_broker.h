// What the built-in brokers of both programs share beside the packet codec: how much a connection
// may send before its CONNECT and how long it has for it, and the hooks that make and announce
// the login of a client without credentials.
#pragma once
#include <cstddef>

// Before its CONNECT a connection may send no packet larger than a CONNECT with the longest login
// can be, and must complete CONNECT within this time.
constexpr size_t MQTT_MAX_PRE_CONNECT = 4096;
constexpr int MQTT_CONNECT_TIMEOUT_MS = 10000;

struct mqtt_user_passwd_t;
using mqtt_make_login_t = void (*)(char* username, char* passwd);
using mqtt_announce_login_t = void (*)(int client, const mqtt_user_passwd_t& login);
