// Built-in MQTT broker of the single-bus program (TCP 1883): an MQTT 3.1.1 subset that runs every
// PUBLISH payload through the command handler on the broker thread, lets clients subscribe only to
// the reply topics, and sends replies to one client and reports to every subscribed client.
//
// A client number handed out by the broker names one connection for the life of the process; it
// is never an OS descriptor and never reused, so a late reply to a client that has gone is dropped
// instead of reaching whoever got its socket.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mqtt/mqtt_broker.h"
#include "mqtt/mqtt_codec.h"

struct mqtt_server_public_t {
    char clientSubTopic[128];       // "/" serial "/client/reciver/"
    int clientTopicLen;
    char serverSubTopic[128];       // "/" serial "/server/publish/" (kept, not used for filtering)
    int serverSubicLen;
    char clientNoSnSubTopic[128];   // "/client/reciver/", written by the network start
    int clientNoSnTopicLen;
};
extern mqtt_server_public_t mqtt_server_public;

// Starts the broker on the port; -1 when the socket cannot be created or bound (the caller
// retries). Further calls once it runs return 0.
int mqtt_server_init(int port, const char* topic, int topicLen, const char* cmdTopic, int cmdTopicLen);
// One QoS 0 PUBLISH to one client (retain and qos are accepted and ignored); bytes written or
// queued for it, or -1 when the client has gone, the write failed or its queue overflowed (the
// client is then dropped). No send waits for a client that does not read.
int mqtt_publish_with_qos(int clientFd, const char* topic, const char* message, int length, int retain, int qos);
// One PUBLISH to every subscribed client that has a login; -1 when no client is connected, 1 after
// a full pass.
int mqtt_publish(const char* topic, const char* msg, int msgl, int retain, int qos);
// One grace step for clients connected without credentials (every 10 s from the main loop).
void clear_client_nopwd();
// Main-loop steps of the report module (mqtt_report.h).
void mqtt_cmd_status_route();
int report_device_status_iot(uint8_t* buffer, uint8_t length);
// The "onlineStatus" report of one device to every subscriber and TCP client.
struct device_infor_class;
void mqtt_report_onoffline(device_infor_class device, uint8_t status);

// Takes a connected stream socket as a client, as if accepted (tests drive the broker over a
// socket pair); the client number, or -1 when the broker is not running.
int mqtt_server_adopt(int fd);

// Runs one command (client number, NUL-terminated payload) on the broker thread: MqttMessageHandle
// unless a test sets another (nullptr restores it).
using mqtt_command_handler_t = void (*)(int client, const char* payload, int len);
void mqtt_command_handler_set(mqtt_command_handler_t handler);

// Generation and announcement of the login of a client without credentials (nullptr restores
// the defaults).
void mqtt_login_hooks_set(mqtt_make_login_t make, mqtt_announce_login_t announce);

// Grace periods of a client without credentials (10 s each).
constexpr int MQTT_NOPWD_PERIODS = 18;
