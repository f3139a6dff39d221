// Built-in MQTT broker of the single-bus program (see mqtt_server.h). One thread reads every
// client and runs its commands in arrival order; other threads send replies and reports.
#include "mqttServer/mqtt_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/login.h"
#include "app/mqtt_handle.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "mqtt/mqtt_outq.h"
#include "platform/tcp_socket.h"
#include "udp/udp.h"
#include "ota/ota_core.h"

mqtt_server_public_t mqtt_server_public{};

namespace {

constexpr int kMaxBroadcastPasses = 500;
constexpr size_t kMaxPacket = 327690;

struct client_t {
    int client = 0;
    int sockfd = -1;
    uint8_t is_connect = 0;
    uint8_t isSubscript = 0;
    uint8_t clientType = 0;  // 0 no login or home automation, 1 user login, 3 no credentials
    uint8_t connectNoPwd = 0;
    uint16_t connectTimeNoPwd = 0;
    uint32_t publish_seq = 0;
    char clientIp[16] = {};
    char username[64] = {};
    char passwd[128] = {};
    std::chrono::steady_clock::time_point connect_by;  // CONNECT must be complete by then
    std::vector<uint8_t> rx;      // broker thread only
    std::mutex wmutex;            // one writer at a time: packets never interleave
    // What the socket has not taken yet (under wmutex), sent once it is writable; one largest
    // packet may wait, a client that lets more pile up is closed.
    mqtt_out_queue_t outq{kMaxPacket};
    std::atomic<bool> out_waiting{false};
    std::atomic<bool> closed{false};
    ~client_t() {
        if (sockfd >= 0) close(sockfd);
    }
};

std::mutex& list_mutex = *new std::mutex;  // guards the list and the records' state fields
std::vector<std::shared_ptr<client_t>>& clients = *new std::vector<std::shared_ptr<client_t>>;
int listen_fd = -1;
int wake_pipe[2] = {-1, -1};
std::atomic<bool> running{false};
std::atomic<mqtt_command_handler_t> command_handler{nullptr};
std::atomic<mqtt_make_login_t> make_login_hook{nullptr};
std::atomic<mqtt_announce_login_t> announce_login_hook{nullptr};

int minute_of_day() {
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    return tmv.tm_hour * 60 + tmv.tm_min;
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The UDP service's login (a time-named user, a random password) and its discovery reply on
// "/client/reciver/".
void default_make_login(char* username, char* passwd) { make_user_passwd(username, passwd); }

void default_announce_login(int client, const mqtt_user_passwd_t& login) { send_gateway_infor_to_client(client, login); }

void make_login(char* u, char* p) {
    if (auto h = make_login_hook.load())
        h(u, p);
    else
        default_make_login(u, p);
}

void announce_login(int client, const mqtt_user_passwd_t& login) {
    if (auto h = announce_login_hook.load())
        h(client, login);
    else
        default_announce_login(client, login);
}

std::shared_ptr<client_t> find_locked(int client) {
    for (auto& c : clients)
        if (c->client == client) return c;
    return nullptr;
}

std::shared_ptr<client_t> find_client(int client) {
    std::lock_guard<std::mutex> lk(list_mutex);
    return find_locked(client);
}

void wake_broker() {
    if (wake_pipe[1] >= 0) {
        char b = 1;
        ssize_t n = write(wake_pipe[1], &b, 1);
        (void)n;
    }
}

// Unlinks a client (list_mutex held). A normal drop starts the expiry of its login; a client
// without credentials loses its generated login.
void drop_locked(const std::shared_ptr<client_t>& c, bool grace_over) {
    auto it = std::find(clients.begin(), clients.end(), c);
    if (it == clients.end()) return;
    clients.erase(it);
    c->closed.store(true);
    shutdown(c->sockfd, SHUT_RDWR);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "close client:%d,ip:%s", c->client, c->clientIp);
    if (c->connectNoPwd && grace_over) {  // never used to log in within its grace: it goes
        delete_username_pwd_db(c->client, 0);
        return;
    }
    // A client without credentials hangs up to log in again with the login it was given: that
    // login stays and ages from now like any released one.
    if (c->is_connect && c->username[0] && (c->clientType == 1 || c->connectNoPwd)) {
        mqtt_user_passwd_t login{};
        snprintf(login.username, sizeof login.username, "%s", c->username);
        login.mqttFd = 0;
        login.sTime = minute_of_day();
        update_username_pwd_db(&login, 0);
    }
}

void drop_client(const std::shared_ptr<client_t>& c) {
    std::lock_guard<std::mutex> lk(list_mutex);
    drop_locked(c, false);
}

// Cuts a connection off after a failed or overflowing send (write lock held); the broker thread
// drops it.
void cut_off_locked(client_t& c, int err) {
    c.closed.store(true);
    shutdown(c.sockfd, SHUT_RDWR);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "MqttSeverSend error:%d", err);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "socket fd:%d Write error", c.client);
    wake_broker();
}

// One whole packet under the connection's write lock: what the socket takes now is sent, the rest
// waits in the client's queue for the broker thread, so no sender waits for a client. A failed
// send, or a queue that would pass its bound, cuts the connection off: a cut packet never leaves
// a live stream.
int send_record(client_t& c, const uint8_t* bytes, size_t count) {
    if (count == 0) return 0;
    bool arm = false;
    {
        std::lock_guard<std::mutex> lk(c.wmutex);
        if (c.closed.load()) return -1;
        int err = 0;
        const int st = c.outq.send(c.sockfd, bytes, count, &err);
        if (st == MQTT_OUTQ_OVERFLOW || st == MQTT_OUTQ_ERROR) {
            if (st == MQTT_OUTQ_OVERFLOW)
                FLOG(HISTORY_TYPE_MQTT_SERVER, "client fd:%d reads nothing, %zu bytes waiting", c.client,
                     c.outq.waiting());
            cut_off_locked(c, st == MQTT_OUTQ_OVERFLOW ? ENOBUFS : err);
            return -1;
        }
        arm = st == MQTT_OUTQ_WAITING && !c.out_waiting.exchange(true);
    }
    if (arm) wake_broker();  // the broker watches the socket for room from its next pass
    return static_cast<int>(count);
}

// Broker thread: sends what waits for the client, as far as its socket takes it.
void flush_client(client_t& c) {
    std::lock_guard<std::mutex> lk(c.wmutex);
    if (c.closed.load()) return;
    int err = 0;
    const int st = c.outq.flush(c.sockfd, &err);
    if (st == MQTT_OUTQ_ERROR)
        cut_off_locked(c, err);
    else if (st == MQTT_OUTQ_DONE)
        c.out_waiting.store(false);
}

void send_bytes(client_t& c, std::initializer_list<uint8_t> b) { send_record(c, b.begin(), b.size()); }

void send_ack(client_t& c, uint8_t type, uint16_t id) {
    send_bytes(c, {type, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
}

// CONNECT: false drops the client.
bool handle_connect(const std::shared_ptr<client_t>& c, const uint8_t* body, size_t len) {
    if (int level = mqtt_connect_level(body, len); level >= 0 && !mqtt_level_supported(level)) {
        send_bytes(*c, {0x20, 0x02, 0x00, 0x01});
        return false;
    }
    mqtt_connect_t in;
    if (mqtt_parse_connect(body, len, &in) != 0) return false;
    if (!function_infor.enable_udp_encrpyt.load()) {
        send_bytes(*c, {0x20, 0x02, 0x00, 0x00});
        std::lock_guard<std::mutex> lk(list_mutex);
        c->is_connect = 1;
        return true;
    }
    if (in.has_user) {
        mqtt_user_passwd_t login{};
        snprintf(login.username, sizeof login.username, "%s", in.username.c_str());
        snprintf(login.passwd, sizeof login.passwd, "%s", in.password.c_str());
        // A login must match whole: a user name or password cut to fit never matches.
        bool fits = in.username.size() < sizeof login.username && in.password.size() < sizeof login.passwd;
        uint8_t type = 0;
        if (fits && find_username_passwd(&login, 1) == 0) {
            login.mqttFd = c->client;
            if (login.sTime > 0) login.sTime = minute_of_day();
            update_username_pwd_db(&login, 0);
            type = 1;
        } else if (fits && get_ha_username_passwd(&login) == 0) {
            login.mqttFd = c->client;
            login.sTime = 0;
            update_username_pwd_db(&login, 1);
            type = 0;
        } else {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "invalid username pwd");
            send_bytes(*c, {0x20, 0x02, 0x00, 0x04});
            return false;
        }
        send_bytes(*c, {0x20, 0x02, 0x00, 0x00});
        std::lock_guard<std::mutex> lk(list_mutex);
        c->clientType = type;
        c->is_connect = 1;
        snprintf(c->username, sizeof c->username, "%s", login.username);
        snprintf(c->passwd, sizeof c->passwd, "%s", login.passwd);
        return true;
    }
    mqtt_user_passwd_t login{};
    make_login(login.username, login.passwd);
    if (!login.username[0] || !login.passwd[0]) {  // no random bytes: an empty login would let anyone in
        send_bytes(*c, {0x20, 0x02, 0x00, 0x03});
        return false;
    }
    login.mqttFd = c->client;
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        c->connectNoPwd = 1;
        c->connectTimeNoPwd = MQTT_NOPWD_PERIODS;
        c->clientType = 3;
        c->is_connect = 1;
        snprintf(c->username, sizeof c->username, "%s", login.username);
        snprintf(c->passwd, sizeof c->passwd, "%s", login.passwd);
    }
    send_bytes(*c, {0x20, 0x02, 0x00, 0x00});
    announce_login(c->client, login);
    insert_username_pwd_db(&login);
    return true;
}

bool reply_topic(const std::string& f) {
    const auto& s = mqtt_server_public;
    if (s.clientTopicLen > 0 && f.size() >= static_cast<size_t>(s.clientTopicLen) &&
        f.compare(0, s.clientTopicLen, s.clientSubTopic, s.clientTopicLen) == 0)
        return true;
    return s.clientNoSnTopicLen > 0 && f.size() >= static_cast<size_t>(s.clientNoSnTopicLen) &&
           f.compare(0, s.clientNoSnTopicLen, s.clientNoSnSubTopic, s.clientNoSnTopicLen) == 0;
}

// One complete packet; false drops the client.
bool handle_packet(const std::shared_ptr<client_t>& c, const uint8_t* pkt, size_t total, size_t header) {
    uint8_t type = pkt[0] >> 4;
    const uint8_t* body = pkt + header;
    size_t len = total - header;
    if (type == 1) {
        if (c->is_connect) return false;  // a second CONNECT is a protocol violation
        return handle_connect(c, body, len);
    }
    if (!c->is_connect) return false;
    uint16_t id = 0;
    switch (type) {
        case 3: {
            mqtt_publish_in_t p;
            int rc = mqtt_parse_publish(pkt[0], body, len, &p);
            if (rc == -2) return true;  // over-long topic: neither acknowledged nor run
            if (rc == -1) return false;
            if (rc == -3) p.qos = 0;    // QoS 3 runs like QoS 0
            if (p.qos == 1) send_ack(*c, 0x40, p.id);
            if (p.qos == 2) send_ack(*c, 0x50, p.id);
            FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt rev length:%d", static_cast<int>(p.payload_len));
            if (c->connectNoPwd) return true;
            std::string payload(reinterpret_cast<const char*>(p.payload), p.payload_len);
            // The threads fed by what the command logs and reports wake once its reply is out.
            frame_ring_kick_hold hold;
            if (auto h = command_handler.load())
                h(c->client, payload.c_str(), static_cast<int>(payload.size()));
            else
                MqttMessageHandle(c->client, payload.c_str());
            return true;
        }
        case 5:
            if (mqtt_parse_msg_id(body, len, &id) != 0) return false;
            send_ack(*c, 0x62, id);
            return true;
        case 6:
            if (mqtt_parse_msg_id(body, len, &id) != 0) return false;
            send_ack(*c, 0x70, id);
            return true;
        case 8: {
            if (mqtt_server_public.clientTopicLen == 0) return true;
            mqtt_subscribe_t s;
            int rc = mqtt_parse_subscribe(body, len, &s);
            if (rc == -2) return false;
            bool ok = rc == 0 && reply_topic(s.filters[0]);
            FLOG(HISTORY_TYPE_MQTT_SERVER, "isSubscript:%d", ok ? 1 : 0);
            if (ok) {
                {
                    std::lock_guard<std::mutex> lk(list_mutex);
                    c->isSubscript = 1;
                }
                send_bytes(*c, {0x90, 0x03, static_cast<uint8_t>(s.id >> 8), static_cast<uint8_t>(s.id & 0xFF),
                                static_cast<uint8_t>((pkt[0] >> 1) & 0x03)});
            } else {
                send_ack(*c, 0xB0, s.id);
            }
            return true;
        }
        case 10:
            if (mqtt_parse_msg_id(body, len, &id) != 0) return false;
            send_ack(*c, 0xB0, id);
            return true;
        case 12:
            send_bytes(*c, {0xD0, 0x00});
            return true;
        default:
            return true;  // 2, 4, 7, 9, 11, 13, 14, 0, 15: nothing to do
    }
}

// Reads what is there and handles every complete packet; false drops the client.
bool read_client(const std::shared_ptr<client_t>& c) {
    uint8_t buf[65536];
    ssize_t n = recv(c->sockfd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt server recv ret:%d,read_more_num:%d", static_cast<int>(n),
             static_cast<int>(c->rx.size()));
        return false;
    }
    c->rx.insert(c->rx.end(), buf, buf + n);
    size_t off = 0;
    bool keep = true;
    while (keep && !c->closed.load()) {
        size_t total = 0, header = 0;
        size_t limit = c->is_connect ? kMaxPacket : MQTT_MAX_PRE_CONNECT;
        int rc = mqtt_frame_length(c->rx.data() + off, c->rx.size() - off, &total, &header, limit);
        if (rc == 0) break;
        if (rc < 0) {  // over-long length field or packet over the limit: the stream is lost
            keep = false;
            break;
        }
        if (c->rx.size() - off < total) break;
        keep = handle_packet(c, c->rx.data() + off, total, header);
        off += total;
    }
    c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(off));
    return keep && !c->closed.load();
}

// The login store's connection ids: the UDP service binds logins with the same numbers.
int take_client_number() { return static_cast<int>(login_connection_id_next()); }

int add_client(int fd, const sockaddr_in* addr) {
    auto c = std::make_shared<client_t>();
    c->sockfd = fd;
    c->client = take_client_number();
    c->connect_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTT_CONNECT_TIMEOUT_MS);
    if (addr) inet_ntop(AF_INET, &addr->sin_addr, c->clientIp, sizeof c->clientIp);
    set_nonblock(fd);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "client fd:%d ip:%s connect", c->client, c->clientIp);
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        clients.push_back(c);
    }
    wake_broker();
    return c->client;
}

// Closes connections whose CONNECT is overdue; the time to the next such deadline in ms, -1 when
// none is pending.
int expire_pending_connects() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<client_t>> late;
    long long next = -1;
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        for (auto& c : clients) {
            if (c->is_connect) continue;
            if (c->connect_by <= now) {
                late.push_back(c);
                continue;
            }
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(c->connect_by - now).count() + 1;
            if (next < 0 || left < next) next = left;
        }
    }
    for (auto& c : late) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "no CONNECT in time fd:%d,ip:%s", c->client, c->clientIp);
        drop_client(c);
    }
    return static_cast<int>(next);
}

// Out of descriptors: the oldest connection that has not completed CONNECT makes room; true when
// one was closed.
bool drop_oldest_pending() {
    std::shared_ptr<client_t> oldest;
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        for (auto& c : clients)
            if (!c->is_connect && (!oldest || c->connect_by < oldest->connect_by)) oldest = c;
    }
    if (!oldest) return false;
    FLOG(HISTORY_TYPE_MQTT_SERVER, "out of descriptors, close fd:%d,ip:%s", oldest->client, oldest->clientIp);
    drop_client(oldest);
    return true;
}

void server_do_pthread() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<client_t>> order;
    bool accept_paused = false;
    while (running.load()) {
        fds.clear();
        order.clear();
        fds.push_back({wake_pipe[0], POLLIN, 0});
        if (listen_fd >= 0 && !accept_paused) fds.push_back({listen_fd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lk(list_mutex);
            for (auto& c : clients) {
                fds.push_back({c->sockfd, static_cast<short>(POLLIN | (c->out_waiting.load() ? POLLOUT : 0)), 0});
                order.push_back(c);
            }
        }
        int timeout = expire_pending_connects();
        if (accept_paused && (timeout < 0 || timeout > 1000)) timeout = 1000;
        int rc = poll(fds.data(), fds.size(), timeout);
        accept_paused = false;
        if (rc < 0) {
            if (errno == EINTR) continue;
            FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt epoll_wait failed");
            return;
        }
        size_t i = 0;
        if (fds[i].revents) {
            char b[64];
            while (read(wake_pipe[0], b, sizeof b) > 0) {
            }
        }
        ++i;
        if (listen_fd >= 0 && fds.size() > i && fds[i].fd == listen_fd) {
            if (fds[i].revents & POLLIN) {
                sockaddr_in addr{};
                socklen_t al = sizeof addr;
                int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &al, SOCK_CLOEXEC);
                if (fd >= 0) {
                    tcp_set_nodelay(fd);
                    add_client(fd, &addr);
                } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Make room, or back off instead of spinning.
                    if (!drop_oldest_pending()) {
                        FLOG(HISTORY_TYPE_MQTT_SERVER, "ERROR on accept");
                        accept_paused = true;
                    }
                }
            }
            ++i;
        }
        for (size_t k = 0; k < order.size(); ++k, ++i) {
            auto& c = order[k];
            short ev = fds[i].revents;
            if (c->closed.load()) {
                drop_client(c);
                continue;
            }
            if (!ev) continue;
            if (ev & POLLOUT) flush_client(*c);
            if (ev & POLLIN) {
                if (!read_client(c)) drop_client(c);
            } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
                FLOG(HISTORY_TYPE_MQTT_SERVER, (ev & POLLHUP) ? "EPOLLHUP" : "EPOLLERR");
                drop_client(c);
            }
        }
    }
}

}  // namespace

int mqtt_server_init(int port, const char* topic, int topicLen, const char* cmdTopic, int cmdTopicLen) {
    if (running.load()) return 0;
    auto& s = mqtt_server_public;
    if (topic && topicLen > 0 && static_cast<size_t>(topicLen) < sizeof s.clientSubTopic) {
        memcpy(s.clientSubTopic, topic, topicLen);
        s.clientSubTopic[topicLen] = 0;
        s.clientTopicLen = topicLen;
    }
    if (cmdTopic && cmdTopicLen > 0 && static_cast<size_t>(cmdTopicLen) < sizeof s.serverSubTopic) {
        memcpy(s.serverSubTopic, cmdTopic, cmdTopicLen);
        s.serverSubTopic[cmdTopicLen] = 0;
        s.serverSubicLen = cmdTopicLen;
    }
    int fd = -1;
    if (port > 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOG_INFO("ERROR opening socket");
            return -1;
        }
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) LOG_INFO("setsockopt failed");
        set_nonblock(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 5) < 0) {
            LOG_INFO("ERROR on binding: %s", strerror(errno));
            close(fd);
            return -1;
        }
    }
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    listen_fd = fd;
    running.store(true);
    try {
        std::thread(server_do_pthread).detach();
    } catch (...) {
        ota_end_process(-1);
    }
    LOG_INFO("Create pthread server_do_pthread Success!");
    return 0;
}

int mqtt_server_adopt(int fd) {
    if (!running.load()) return -1;
    return add_client(fd, nullptr);
}

void mqtt_command_handler_set(mqtt_command_handler_t handler) { command_handler.store(handler); }

void mqtt_login_hooks_set(mqtt_make_login_t make, mqtt_announce_login_t announce) {
    make_login_hook.store(make);
    announce_login_hook.store(announce);
}

int mqtt_publish_with_qos(int clientFd, const char* topic, const char* message, int length, int, int) {
    if (!topic || length < 0 || (length > 0 && !message)) return -1;
    auto c = find_client(clientFd);
    if (!c) return -1;
    if (function_infor.enable_mqtt_infor.load()) printf("msg:%.*s\n", length, message);
    auto pkt = mqtt_build_publish(topic, strlen(topic), reinterpret_cast<const uint8_t*>(message),
                                  static_cast<size_t>(length), 0, 0, 0);
    const int sent = send_record(*c, pkt.data(), pkt.size());
    frame_ring_kick_flush();  // a reply is out: what the command held back may be taken
    return sent;
}

int mqtt_publish(const char* topic, const char* msg, int msgl, int retain, int qos) {
    if (!topic || msgl < 0 || (msgl > 0 && !msg)) return -1;
    if (qos > 2 || qos < 0) qos = 0;
    struct target_t {
        std::shared_ptr<client_t> c;
        uint16_t id;
    };
    std::vector<target_t> targets;
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        if (clients.empty()) return -1;
        for (auto& c : clients) {
            if (!c->isSubscript || c->clientType == 3) continue;
            uint16_t id = 0;
            if (qos > 0) {
                c->publish_seq = c->publish_seq == UINT32_MAX ? 1 : c->publish_seq + 1;
                id = static_cast<uint16_t>(c->publish_seq & 0xFFFF);
            }
            targets.push_back({c, id});
        }
    }
    // Sent outside the list lock: a slow client holds up only this pass, not the broker.
    for (auto& t : targets) {
        auto pkt = mqtt_build_publish(topic, strlen(topic), reinterpret_cast<const uint8_t*>(msg),
                                      static_cast<size_t>(msgl), qos, retain, t.id);
        if (send_record(*t.c, pkt.data(), pkt.size()) < 0)
            FLOG(HISTORY_TYPE_MQTT_SERVER, "delete sockfd:%d", t.c->client);
    }
    (void)kMaxBroadcastPasses;
    return 1;
}

void clear_client_nopwd() {
    std::vector<std::pair<std::shared_ptr<client_t>, mqtt_user_passwd_t>> announce;
    {
        std::lock_guard<std::mutex> lk(list_mutex);
        std::vector<std::shared_ptr<client_t>> expired;
        for (auto& c : clients) {
            if (!c->connectNoPwd) continue;
            FLOG(HISTORY_TYPE_MQTT_SERVER, "fd:%d,connectTimeNoPwd:%d,connectNoPwd:%d", c->client,
                 c->connectTimeNoPwd, c->connectNoPwd);
            if (c->connectTimeNoPwd > 0) {
                mqtt_user_passwd_t login{};
                snprintf(login.username, sizeof login.username, "%s", c->username);
                snprintf(login.passwd, sizeof login.passwd, "%s", c->passwd);
                login.mqttFd = c->client;
                announce.emplace_back(c, login);
                --c->connectTimeNoPwd;
            } else {
                expired.push_back(c);
            }
        }
        for (auto& c : expired) drop_locked(c, true);
    }
    for (auto& a : announce) announce_login(a.first->client, a.second);
    wake_broker();
}

