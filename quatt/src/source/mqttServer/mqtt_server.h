// Built-in MQTT broker of the four-channel gateway (TCP 1883): an MQTT 3.1.1 subset that takes
// commands as PUBLISH on the command topic, lets clients subscribe only to the reply topics,
// runs each command on one of its two threads through a 64-job queue, one at a time, and sends
// replies and reports.
//
// A "client" number handed out by the broker (job client, reply address, login row mqttfd) names
// one connection for the life of the process: it is never an OS descriptor and never reused, so a
// late reply to a client that has gone is dropped instead of reaching whoever got its socket.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/mqtt_broker.h"
#include "mqtt/mqtt_codec.h"
#include "mqtt/mqtt_outq.h"

// Bytes that may wait for one client beyond what its socket holds: one largest packet. A client
// that lets more pile up is closed.
constexpr size_t MQTT_OUT_QUEUE_LIMIT = MQTT_MAX_PACKET;

// One accepted TCP connection, owned by the client list (shared while a thread sends to it).
// State fields are written under mqtt_mutex: the broker thread, broadcasts and the credential
// rounds all touch them.
struct socket_record_t {
    uint8_t is_connect = 0;      // CONNECT accepted (with a login, or none was required)
    uint8_t isSubscript = 0;     // a reply-topic SUBSCRIBE was granted
    uint8_t grantedQos = 0;      // highest QoS granted; broadcasts never exceed it
    uint8_t sendCount = 0;       // consecutive failed broadcast sends
    uint8_t connectNoPwd = 0;    // connected without credentials while a login is required
    uint16_t connectTimeNoPwd = 0;  // credential announcement rounds left
    uint32_t subTimeoutOld = 0;
    char clientIp[16] = {};
    uint32_t publish_seq = 0;    // last packet identifier of a QoS 1/2 broadcast
    char ipConnectBuf[18] = {};
    int sockfd = -1;             // OS descriptor, closed when the last holder lets go
    int client = 0;              // connection number (see above)
    sockaddr_in client_addr{};
    char username[64] = {};
    char passwd[128] = {};

    // Broker-thread only: bytes of a packet not yet complete; reading stopped while a command
    // waits for room in the job queue.
    std::vector<uint8_t> rx;
    bool rx_paused = false;
    // One writer at a time, so packets are never interleaved.
    std::mutex wmutex;
    // What the socket has not taken yet (under wmutex), sent by the broker thread once the
    // socket is writable; out_waiting while anything waits.
    mqtt_out_queue_t outq{MQTT_OUT_QUEUE_LIMIT};
    std::atomic<bool> out_waiting{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> abort_close{false};  // cut off after a failed send: close without lingering
    std::atomic<bool> listed{false};       // written under mqtt_mutex

    socket_record_t() = default;
    socket_record_t(const socket_record_t&) = delete;
    socket_record_t& operator=(const socket_record_t&) = delete;
    ~socket_record_t();
};

struct mqtt_server_publict_t {
    char clientSubTopic[128] = {};      // "/" serial "/client/reciver/"
    uint8_t clientTopicLen = 0;
    char serverSubTopic[128] = {};      // "/" serial "/server/publish/"
    uint8_t serverSubicLen = 0;
    char clientNoSnSubTopic[128] = {};  // "/client/reciver/", written by the network start
    uint8_t clientNoSnTopicLen = 0;
    int serverSockFd = -1;
    std::vector<std::shared_ptr<socket_record_t>> socket_record;  // the client list
    std::mutex mqtt_mutex;  // guards the list and the records; never held while sending
};
extern mqtt_server_publict_t& mqtt_server_public;

// Starts the broker on port: listening socket and its two threads.
// 0, or -1 when the socket cannot be created or bound or a thread cannot start.
int mqtt_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                     uint8_t serverTopicLen);

// Listening socket of a broker on port (any address, address reuse, non-blocking, backlog 5);
// -1, printed, when it cannot be opened or bound. Both brokers open theirs here.
int mqtt_listen_socket(int port);
// Takes a broker's topic: at most size - 1 of its len characters into dst, its length into
// *dlen; nothing when src is null or empty.
void mqtt_copy_topic(char* dst, size_t size, uint8_t* dlen, const char* src, uint8_t len);

// One QoS 0 PUBLISH to one client; bytes sent, or -1 (also when the client has gone).
int mqtt_publish_with_qos(int client, const char* topic, const char* msg, int msgl);

// Broadcast to every subscribed client (at most 500 visited, 20 ms between sends); -1 when the
// list is empty. No send waits for a client: what its socket does not take waits in its queue.
int mqtt_publish(const char* topic, const char* msg, int msgl, int retain, int qos);

// A new connection number (see above), shared with the TLS broker so that the two never hand out
// the same number.
int mqtt_client_number_take();

// Takes a connected stream socket as a client, as if accepted (tests and fuzzing drive the
// connection handling over a socket pair); the client number, or -1 when the broker is not
// running.
int mqtt_server_adopt(int fd);

// One round of credential announcements for clients without credentials (every 10 s).
void clear_client_nopwd();

// QoS 0 PUBLISH of payload on topic to one client; the result of send_msg, -1 when out of memory.
int MqttSendPublishMessage(int client, const char* payload, int len, const char* topic, int topicLen);

// All bytes to one client, sent or queued for it: a positive count, 0 for client 0 or an empty
// buffer, -1 on error or when its queue overflowed (the client is then closed).
int send_msg(int client, const uint8_t* bytes, int count);

// Runs one command (client, payload, transport) for either broker; MqttMessageHandle unless a
// test sets another. Not changed while the brokers run.
using mqtt_command_handler_t = int (*)(int client, const char* payload, int type);
void mqtt_command_handler_set(mqtt_command_handler_t handler);
int mqtt_command_run(int client, const char* payload, int type);

// Generation and announcement of logins for clients without credentials: make_user_passwd and
// send_gateway_infor_to_client unless a test sets others (nullptr restores them).
void mqtt_login_hooks_set(mqtt_make_login_t make, mqtt_announce_login_t announce);

// Job queue of this broker (pre-CONNECT limits in mqtt/mqtt_broker.h, the codec in mqtt/mqtt_codec.h).
constexpr int MQTT_MAX_JOBS = 64;
