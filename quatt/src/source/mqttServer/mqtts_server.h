// TLS MQTT broker of the four-channel gateway (TCP 8883, started only while enable_mqtts_flag is
// on): the plain broker's MQTT subset over TLS 1.2 or 1.3 for home-automation systems. It checks
// logins against the home-automation login table only, runs commands published on the command
// topic through the dispatcher (transport 1), and sends replies and reports to subscribed clients
// through a writer thread. Client numbers come from the plain broker's counter (never reused, never
// an OS descriptor); packet codec, limits, CONNECT deadline and per-client send bound are the
// plain broker's.
#pragma once
#include <cstdint>

// Certificate and key of the server, PEM, provided by the installation (under the path root).
constexpr const char* MQTTS_CERT_FILE = "/DALI/server.crt";
constexpr const char* MQTTS_KEY_FILE = "/DALI/server.key";

// Starts the broker on port: 0 when it runs; -1 when the certificate or key is missing, unreadable
// or mismatched (logged once, nothing listens), or the socket, event queue or a thread fails.
int mqtts_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                      uint8_t serverTopicLen);

// Takes a connected stream socket as a client, as if accepted, its handshake pending (fuzzing
// drives a session over a socket pair); the client number, or -1 when the broker is not running.
int mqtts_server_adopt(int fd);

// Queues one publish for the TLS client (type 1 reply, 2 broadcast); 0. Sent as QoS 0 without
// retain, and only to a client that subscribed.
int mqtts_publish_with_qos(int client, const char* topic, const char* msg, uint32_t msgl, uint8_t retain,
                           uint8_t qos, uint8_t type);
// Queues one publish for every subscribed TLS client; 0.
int mqtts_publish(const char* topic, const char* msg, uint32_t msgl, uint8_t retain, uint8_t qos);
