// Built-in MQTT broker of the four-channel gateway (see mqtt_server.h).
#include "mqttServer/mqtt_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#include "app/login.h"
#include "app/mqtt_handle.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "platform/tcp_socket.h"
#include "udp/udp.h"
#include "ota/ota_core.h"

// Never destroyed: the broker threads run until the process ends, also through exit().
mqtt_server_publict_t& mqtt_server_public = *new mqtt_server_publict_t;

namespace {

constexpr int kSendBuf = 262144;
constexpr int kMaxBroadcast = 500;
constexpr size_t kReadChunk = 65536;

struct mqtt_command_job_t {
    int client_fd;
    std::string payload;
};

// Leaked on purpose, like the client list: the broker threads use them until the process ends.
std::mutex& mqtt_command_mutex = *new std::mutex;
std::deque<mqtt_command_job_t>& mqtt_command_queue = *new std::deque<mqtt_command_job_t>;

int epoll_fd = -1;
int wake_fd = -1;  // eventfd: a command left the job queue (room made), or a client has bytes waiting
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = UINT64_MAX;
std::atomic<int> paused_clients{0};
std::atomic<mqtt_command_handler_t> command_handler{nullptr};
std::atomic<mqtt_make_login_t> make_login_hook{nullptr};
std::atomic<mqtt_announce_login_t> announce_login_hook{nullptr};

void make_login(char* username, char* passwd) {
    if (auto h = make_login_hook.load())
        h(username, passwd);
    else
        make_user_passwd(username, passwd);
}

void announce_login(int client, const mqtt_user_passwd_t& login) {
    if (auto h = announce_login_hook.load())
        h(client, login);
    else
        send_gateway_infor_to_client(client, login);
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}


std::shared_ptr<socket_record_t> find_locked(int client) {
    for (auto& r : mqtt_server_public.socket_record)
        if (r->client == client) return r;
    return nullptr;
}

std::shared_ptr<socket_record_t> find_client(int client) {
    std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
    return find_locked(client);
}

void log_send_error(const socket_record_t& r, int err) {
    if (err == ECONNRESET || err == EPIPE)
        FLOG(HISTORY_TYPE_MQTT_SERVER, "MqttSeverSend disconnected fd:%d,error:%d", r.client, err);
    else
        FLOG(HISTORY_TYPE_MQTT_SERVER, "MqttSeverSend error %s", strerror(err));
    FLOG(HISTORY_TYPE_MQTT_SERVER, "MqttSeverSend error:%d", err);
}

void wake_broker() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
    }  // already signalled
}

// Clients whose queued bytes the broker thread should start sending.
std::mutex& flush_mutex = *new std::mutex;
std::vector<int>& flush_list = *new std::vector<int>;

// Cuts a connection off after a failed or overflowing send (write lock held): closed without
// lingering, and dropped by the broker thread on the hang-up.
void cut_off_locked(socket_record_t& r, int err) {
    r.closed.store(true);
    r.abort_close.store(true);
    shutdown(r.sockfd, SHUT_RDWR);
    log_send_error(r, err);
}

// One whole packet, under the connection's write lock: what the socket takes now is sent, the
// rest waits in the client's queue for the broker thread, so no sender ever waits for a client.
// A failed send, or a queue that would pass its bound, closes the connection: a cut packet never
// leaves a live stream.
int send_record(socket_record_t& r, const uint8_t* bytes, size_t count) {
    if (count == 0) return 0;
    bool arm = false;
    {
        std::lock_guard<std::mutex> lk(r.wmutex);
        if (r.closed.load()) return -1;
        int err = 0;
        const int st = r.outq.send(r.sockfd, bytes, count, &err);
        if (st == MQTT_OUTQ_OVERFLOW || st == MQTT_OUTQ_ERROR) {
            if (st == MQTT_OUTQ_OVERFLOW)
                FLOG(HISTORY_TYPE_MQTT_SERVER, "client fd:%d reads nothing, %zu bytes waiting", r.client,
                     r.outq.waiting());
            cut_off_locked(r, st == MQTT_OUTQ_OVERFLOW ? ENOBUFS : err);
            return -1;
        }
        arm = st == MQTT_OUTQ_WAITING && !r.out_waiting.exchange(true);
    }
    if (arm) {
        {
            std::lock_guard<std::mutex> lk(flush_mutex);
            flush_list.push_back(r.client);
        }
        wake_broker();
    }
    return static_cast<int>(count);
}

// Unlinks a client (mqtt_mutex held); its descriptor closes when the last holder lets go.
void drop_locked(const std::shared_ptr<socket_record_t>& r, bool keep_logins) {
    auto& list = mqtt_server_public.socket_record;
    auto it = std::find(list.begin(), list.end(), r);
    if (it == list.end() || !r->listed) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "no socketfd delete!");
        return;
    }
    list.erase(it);
    r->listed = false;
    if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->sockfd, nullptr);
    r->closed.store(true);
    shutdown(r->sockfd, SHUT_RDWR);
    if (r->connectNoPwd) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "close client:%d,ip:%s", r->client, r->ipConnectBuf);
        // Its generated login stays usable after a hang-up and ages from now like a released one.
        if (!keep_logins) release_username_pwd_db(r->client, login_minute_now());
        return;
    }
    FLOG(HISTORY_TYPE_MQTT_SERVER, "client close: %d,ip:%s", r->client, r->ipConnectBuf);
    if (r->is_connect && r->username[0]) {
        mqtt_user_passwd_t login{};
        snprintf(login.username, sizeof login.username, "%s", r->username);
        snprintf(login.passwd, sizeof login.passwd, "%s", r->passwd);
        login.mqttFd = 0;
        login.sTime = login_minute_now();
        update_username_pwd_db(login);
    }
}

void drop_client(const std::shared_ptr<socket_record_t>& r) {
    std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
    drop_locked(r, false);
}

void drop_invalid(const std::shared_ptr<socket_record_t>& r, int ret, int err) {
    FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt receive invalid/closed fd:%d,ip:%s,ret:%d,errno:%d", r->client,
         r->ipConnectBuf, ret, err);
    drop_client(r);
}

void send_bytes(socket_record_t& r, std::initializer_list<uint8_t> b) {
    send_record(r, b.begin(), b.size());
}

void send_ack(socket_record_t& r, uint8_t type, uint16_t id) {
    send_bytes(r, {type, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
}

bool login_required() { return function_infor.enable_udp_encrpyt.load() != 0; }

// CONNECT; false when the client was dropped.
bool handle_connect(const std::shared_ptr<socket_record_t>& r, const uint8_t* body, size_t len) {
    mqtt_connect_t c;
    if (r->is_connect || r->connectNoPwd) {  // a second CONNECT is a protocol violation
        drop_invalid(r, -2, 0);
        return false;
    }
    // An MQTT 5 client (or any other level) is answered "unacceptable protocol version" and
    // closed, so it can tell the user why instead of seeing the connection drop.
    if (int level = mqtt_connect_level(body, len); level >= 0 && !mqtt_level_supported(level)) {
        static const uint8_t bad_level[] = {0x20, 0x02, 0x00, 0x01};
        FLOG(HISTORY_TYPE_MQTT_SERVER, "unsupported protocol level %d fd:%d,ip:%s", level, r->client,
             r->ipConnectBuf);
        send_record(*r, bad_level, sizeof bad_level);
        drop_client(r);
        return false;
    }
    if (mqtt_parse_connect(body, len, &c) != 0) {
        drop_invalid(r, -2, 0);
        return false;
    }
    static const uint8_t accepted[] = {0x20, 0x02, 0x00, 0x00};
    static const uint8_t refused[] = {0x20, 0x02, 0x00, 0x04};
    auto& mtx = mqtt_server_public.mqtt_mutex;
    if (!login_required()) {
        send_record(*r, accepted, sizeof accepted);
        // The name was not checked, so it binds no login row: its disconnect changes none.
        std::lock_guard<std::mutex> lk(mtx);
        r->is_connect = 1;
        return true;
    }
    if (!c.has_user) {
        mqtt_user_passwd_t login{};
        make_login(login.username, login.passwd);
        login.mqttFd = r->client;
        login.sTime = 0;
        bool have_login = login.username[0] && login.passwd[0];
        {
            std::lock_guard<std::mutex> lk(mtx);
            r->connectNoPwd = 1;
            r->connectTimeNoPwd = 18;
            if (have_login) {
                snprintf(r->username, sizeof r->username, "%s", login.username);
                snprintf(r->passwd, sizeof r->passwd, "%s", login.passwd);
            }
        }
        send_record(*r, accepted, sizeof accepted);
        if (!have_login) {  // never store an empty login: it would let anyone in
            FLOG(HISTORY_TYPE_MQTT_SERVER, "no login generated for fd:%d", r->client);
            return true;
        }
        // Stored before it is announced, so a client that reconnects at once finds it.
        insert_username_pwd_db(login);
        announce_login(r->client, login);
        return true;
    }
    FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt login fd:%d,username:%.63s", r->client, c.username.c_str());
    mqtt_user_passwd_t login{};
    // A name or password too long for the store cannot match any login.
    bool fits = c.username.size() < sizeof login.username && c.password.size() < sizeof login.passwd &&
                !c.username.empty();
    bool found = false;
    if (fits) {
        snprintf(login.username, sizeof login.username, "%s", c.username.c_str());
        snprintf(login.passwd, sizeof login.passwd, "%s", c.password.c_str());
        if (find_username_passwd(&login, 1) == 0) {
            if (login.sTime > 0) login.sTime = login_minute_now();
            found = true;
        } else if (get_ha_username_passwd(login) == 0) {
            login.sTime = 0;
            found = true;
        }
    }
    if (!found) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "invalid username pwd");
        send_record(*r, refused, sizeof refused);
        drop_client(r);
        return false;
    }
    login.mqttFd = r->client;
    update_username_pwd_db(login);
    {
        std::lock_guard<std::mutex> lk(mtx);
        r->is_connect = 1;
        snprintf(r->username, sizeof r->username, "%s", login.username);
        snprintf(r->passwd, sizeof r->passwd, "%s", login.passwd);
    }
    send_record(*r, accepted, sizeof accepted);
    return true;
}

bool queue_has_room() {
    std::lock_guard<std::mutex> lk(mqtt_command_mutex);
    return mqtt_command_queue.size() < static_cast<size_t>(MQTT_MAX_JOBS);
}

bool on_command_topic(const mqtt_publish_in_t& p) {
    const auto& s = mqtt_server_public;
    return p.topic_len == s.serverSubicLen && s.serverSubicLen > 0 &&
           memcmp(p.topic, s.serverSubTopic, p.topic_len) == 0;
}

// A PUBLISH that will take a job slot: a command with a payload from a connected client.
bool takes_job_slot(const socket_record_t& r, const uint8_t* pkt, size_t total, size_t header) {
    if ((pkt[0] >> 4) != 3 || !r.is_connect) return false;
    mqtt_publish_in_t p;
    if (mqtt_parse_publish(pkt[0], pkt + header, total - header, &p) != 0) return false;
    return on_command_topic(p) && p.payload_len > 0;
}

void queue_command(const socket_record_t& r, const uint8_t* payload, size_t len) {
    bool queued = false;
    try {
        mqtt_command_job_t job{r.client, std::string(reinterpret_cast<const char*>(payload), len)};
        std::lock_guard<std::mutex> lk(mqtt_command_mutex);
        if (mqtt_command_queue.size() < static_cast<size_t>(MQTT_MAX_JOBS)) {
            mqtt_command_queue.push_back(std::move(job));
            queued = true;
        } else {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "MQTT command queue full");
        }
    } catch (const std::bad_alloc&) {
    }
    if (!queued) FLOG(HISTORY_TYPE_MQTT_SERVER, "drop MQTT command fd:%d,len:%zu", r.client, len);
}

// PUBLISH; false when the client was dropped.
bool handle_publish(const std::shared_ptr<socket_record_t>& r, uint8_t first, const uint8_t* body, size_t len) {
    mqtt_publish_in_t p;
    int rc = mqtt_parse_publish(first, body, len, &p);
    if (rc == -2) return true;  // a too long topic is ignored, nothing is sent
    if (rc != 0) {
        drop_invalid(r, -2, 0);
        return false;
    }
    // A command reaches here only when the queue has room (see process_rx), so the PUBACK or
    // PUBREC is never followed by a drop.
    if (p.qos == 1) send_ack(*r, 0x40, p.id);
    if (p.qos == 2) send_ack(*r, 0x50, p.id);
    if (!on_command_topic(p)) return true;
    if (r->is_connect && p.payload_len > 0)
        queue_command(*r, p.payload, p.payload_len);
    else
        FLOG(HISTORY_TYPE_MQTT_SERVER, "drop MQTT command fd:%d,len:%zu", r->client, p.payload_len);
    return true;
}

bool reply_topic(const std::string& f) {
    const auto& s = mqtt_server_public;
    return (s.clientTopicLen && f.size() == s.clientTopicLen && memcmp(f.data(), s.clientSubTopic, f.size()) == 0) ||
           (s.clientNoSnTopicLen && f.size() == s.clientNoSnTopicLen &&
            memcmp(f.data(), s.clientNoSnSubTopic, f.size()) == 0);
}

// SUBSCRIBE: one return code per filter; false when the client was dropped.
bool handle_subscribe(const std::shared_ptr<socket_record_t>& r, const uint8_t* body, size_t len) {
    mqtt_subscribe_t sub;
    int rc = mqtt_parse_subscribe(body, len, &sub);
    if (rc == -2) {
        drop_invalid(r, -2, 0);
        return false;
    }
    std::vector<uint8_t> codes;
    if (rc != 0) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "reject subscribe fd:%d,ip:%s,topic:%s", r->client, r->ipConnectBuf,
             "<invalid packet>");
        codes.push_back(0x80);
    } else {
        std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
        for (size_t i = 0; i < sub.filters.size(); ++i) {
            if (r->is_connect && reply_topic(sub.filters[i])) {
                codes.push_back(sub.qos[i]);
                r->isSubscript = 1;
                r->grantedQos = std::max(r->grantedQos, sub.qos[i]);
            } else {
                FLOG(HISTORY_TYPE_MQTT_SERVER, "reject subscribe fd:%d,ip:%s,topic:%.127s", r->client,
                     r->ipConnectBuf, sub.filters[i].c_str());
                codes.push_back(0x80);
            }
        }
    }
    const std::vector<uint8_t> ack = mqtt_build_suback(sub.id, codes);
    send_record(*r, ack.data(), ack.size());
    return true;
}

// One complete packet; false when the client is gone.
bool handle_packet(const std::shared_ptr<socket_record_t>& r, const uint8_t* pkt, size_t total, size_t header) {
    uint8_t first = pkt[0];
    const uint8_t* body = pkt + header;
    size_t len = total - header;
    uint16_t id = 0;
    switch (first >> 4) {
    case 1:
        return handle_connect(r, body, len);
    case 3:
        return handle_publish(r, first, body, len);
    case 8:
        return handle_subscribe(r, body, len);
    case 10:
        if (mqtt_parse_msg_id(body, len, &id) != 0) {
            drop_invalid(r, -2, 0);
            return false;
        }
        send_ack(*r, 0xB0, id);
        {
            std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
            r->isSubscript = 0;
            r->grantedQos = 0;
        }
        return true;
    case 12:
        send_bytes(*r, {0xD0, 0x00});
        return true;
    case 5:
    case 6:
        if (mqtt_parse_msg_id(body, len, &id) != 0) {
            drop_invalid(r, -2, 0);
            return false;
        }
        send_ack(*r, (first >> 4) == 5 ? 0x62 : 0x70, id);
        return true;
    case 14:
        drop_client(r);
        return false;
    default:
        return true;
    }
}

bool connect_done(const socket_record_t& r) { return r.is_connect || r.connectNoPwd; }

// Broker thread only: input unless reading is paused (a hang-up is reported anyway), and
// writability while bytes wait.
void update_events(const socket_record_t& r) {
    epoll_event ev{};
    ev.events = (r.rx_paused ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLHUP)) |
                (r.out_waiting.load() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = static_cast<uint64_t>(r.client);
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, r.sockfd, &ev);
}

// Broker thread only: sends what waits for the client, as far as its socket takes it.
void flush_client(int client) {
    auto r = find_client(client);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lk(r->wmutex);
        if (r->closed.load()) return;
        int err = 0;
        const int st = r->outq.flush(r->sockfd, &err);
        if (st == MQTT_OUTQ_ERROR) {
            cut_off_locked(*r, err);
            return;
        }
        if (st == MQTT_OUTQ_DONE) r->out_waiting.store(false);
    }
    update_events(*r);
}

void flush_requested() {
    std::vector<int> list;
    {
        std::lock_guard<std::mutex> lk(flush_mutex);
        list.swap(flush_list);
    }
    for (int c : list) flush_client(c);
}

// Broker thread only: clients whose reading waits for room in the job queue, oldest first, and
// connections that have not completed CONNECT, in accept order, with their deadlines.
std::deque<int>& paused_list = *new std::deque<int>;
struct pending_connect_t {
    std::chrono::steady_clock::time_point deadline;
    int client;
};
std::deque<pending_connect_t>& pending_connects = *new std::deque<pending_connect_t>;

// Every complete packet in the client's buffer. A command that finds the job queue full stays
// in the buffer, unacknowledged, and reading stops until a command leaves the queue: TCP then slows
// that sender down while the others go on.
void process_rx(const std::shared_ptr<socket_record_t>& r) {
    size_t off = 0;
    while (r->listed) {
        size_t total = 0, header = 0;
        int rc = mqtt_frame_length(r->rx.data() + off, r->rx.size() - off, &total, &header);
        if (rc == 0) break;
        if (rc < 0 || (!connect_done(*r) && total > MQTT_MAX_PRE_CONNECT)) {
            drop_invalid(r, -2, 0);
            return;
        }
        if (r->rx.size() - off < total) break;
        const uint8_t* pkt = r->rx.data() + off;
        if (takes_job_slot(*r, pkt, total, header) && !queue_has_room()) {
            if (!r->rx_paused) {
                r->rx_paused = true;
                update_events(*r);
                paused_list.push_back(r->client);
                ++paused_clients;
            }
            break;
        }
        if (!handle_packet(r, pkt, total, header)) return;
        off += total;
    }
    r->rx.erase(r->rx.begin(), r->rx.begin() + static_cast<long>(off));
}

// Input on one client: read what is there, handle every complete packet.
void do_socket(int client) {
    auto r = find_client(client);
    if (!r) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "mqtt socket record not found fd:%d", client);
        return;
    }
    if (r->rx_paused) return;
    uint8_t buf[kReadChunk];
    // Before CONNECT no more is read than the largest packet allowed then (and its header).
    size_t want = sizeof buf;
    if (!connect_done(*r)) want = std::max<size_t>(1, MQTT_MAX_PRE_CONNECT + 5 - std::min(r->rx.size(), MQTT_MAX_PRE_CONNECT + 4));
    ssize_t n = recv(r->sockfd, buf, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        drop_invalid(r, -1, n < 0 ? errno : 0);
        return;
    }
    r->rx.insert(r->rx.end(), buf, buf + n);
    process_rx(r);
}

// A command left the queue: paused clients go on, oldest first, while there is room.
void resume_paused() {
    while (!paused_list.empty() && queue_has_room()) {
        int c = paused_list.front();
        paused_list.pop_front();
        --paused_clients;
        auto r = find_client(c);
        if (!r) continue;
        r->rx_paused = false;
        process_rx(r);
        if (r->listed && !r->rx_paused) update_events(*r);
    }
}

// Closes connections whose CONNECT deadline has passed; the time to the next deadline in ms,
// -1 when none is pending.
int expire_pending_connects() {
    auto now = std::chrono::steady_clock::now();
    while (!pending_connects.empty()) {
        const pending_connect_t& p = pending_connects.front();
        auto r = find_client(p.client);
        if (!r || connect_done(*r)) {
            pending_connects.pop_front();
            continue;
        }
        if (p.deadline > now)
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1);
        FLOG(HISTORY_TYPE_MQTT_SERVER, "no CONNECT in time fd:%d,ip:%s", r->client, r->ipConnectBuf);
        pending_connects.pop_front();
        r->abort_close.store(true);
        drop_client(r);
    }
    return -1;
}

// Out of descriptors: the oldest connection that never sent CONNECT makes room; true when one
// was closed.
bool drop_oldest_pending() {
    while (!pending_connects.empty()) {
        int c = pending_connects.front().client;
        pending_connects.pop_front();
        auto r = find_client(c);
        if (!r || connect_done(*r)) continue;
        FLOG(HISTORY_TYPE_MQTT_SERVER, "out of descriptors, close fd:%d,ip:%s", r->client, r->ipConnectBuf);
        r->abort_close.store(true);
        drop_client(r);
        return true;
    }
    return false;
}

constexpr int kAcceptPauseMs = 1000;
bool accept_paused = false;
std::chrono::steady_clock::time_point accept_resume_at;

void watch_listener(bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.u64 = kListenKey;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, mqtt_server_public.serverSockFd, &ev);
    accept_paused = !on;
}

// Lists a connected socket as a client; its number, or -1 (the socket is then closed).
int add_client(int fd, const sockaddr_in& addr) {
    auto r = std::make_shared<socket_record_t>();
    r->sockfd = fd;
    r->client = mqtt_client_number_take();
    r->client_addr = addr;
    inet_ntop(AF_INET, &addr.sin_addr, r->clientIp, sizeof r->clientIp);
    snprintf(r->ipConnectBuf, sizeof r->ipConnectBuf, "%s", r->clientIp);
    FLOG(HISTORY_TYPE_MQTT_SERVER, "client %s is connect", r->ipConnectBuf);
    // No lingering close: it would wait for the peer's acknowledgement on the broker thread,
    // and a few thousand such closes at once would stall every client for seconds.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int sndbuf = kSendBuf;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    set_nonblock(fd);
    {
        std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
        r->listed = true;
        mqtt_server_public.socket_record.push_back(r);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLHUP;
    ev.data.u64 = static_cast<uint64_t>(r->client);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        drop_client(r);
        return -1;
    }
    return r->client;
}

void accept_client(int lfd) {
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The connection stays in the backlog and the listener stays readable: without a
            // free descriptor this would spin. Make room, or stop accepting for a moment.
            if (drop_oldest_pending()) return;
            LOG_INFO("ERROR on accept: %s", strerror(err));
            watch_listener(false);
            accept_resume_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
            LOG_INFO("ERROR on accept");
        }
        return;
    }
    tcp_set_nodelay(fd);
    int c = add_client(fd, addr);
    if (c > 0)
        pending_connects.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTT_CONNECT_TIMEOUT_MS), c});
}

int min_timeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// Work due before the listener waits: expired CONNECT deadlines, the end of an accept pause,
// paused clients; the time to the next deadline in ms, -1 when none.
int due_work() {
    int timeout = expire_pending_connects();
    if (accept_paused) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(accept_resume_at -
                                                                          std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            watch_listener(true);
        } else {
            timeout = min_timeout(timeout, static_cast<int>(left) + 1);
        }
    }
    // A missed wake-up only delays paused clients: look again now and then.
    if (!paused_list.empty()) {
        resume_paused();
        if (!paused_list.empty()) timeout = min_timeout(timeout, 1000);
    }
    return timeout;
}

// One wait on the listening set and what it brought.
void listen_round() {
    epoll_event events[20];
    int n = epoll_wait(epoll_fd, events, 20, due_work());
    if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListenKey) {
            if (!accept_paused) accept_client(mqtt_server_public.serverSockFd);
            continue;
        }
        if (events[i].data.u64 == kWakeKey) {
            uint64_t v;
            if (read(wake_fd, &v, sizeof v) < 0) {
            }
            resume_paused();
            flush_requested();
            continue;
        }
        int client = static_cast<int>(events[i].data.u64);
        if (events[i].events & EPOLLOUT) flush_client(client);
        if (events[i].events & EPOLLIN) {
            do_socket(client);
        } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "%s", (events[i].events & EPOLLHUP) ? "EPOLLHUP" : "EPOLLERR");
            if (auto r = find_client(client)) drop_client(r);
        }
    }
}

// Two threads share the broker. One is the listener: it waits on the listening set and owns
// everything marked broker-thread only above. When it has read a command and none runs, it
// runs that command itself, so nothing wakes on the way to the frame or the reply, and offers
// the listening to the other thread meanwhile: that one waits on follow_fd (the listening set,
// and a timer at the next deadline) and takes the listening over only when a socket or a
// deadline needs it. Commands run one at a time in arrival order: only the thread that runs one
// takes the next from the queue, and the listener takes one only when none runs.
int follow_fd = -1;
int deadline_fd = -1;
// Under mqtt_command_mutex.
bool command_running = false;
bool listening_offered = false;  // the runner's listening set waits in follow_fd for the other thread
bool deadline_armed = false;

// The listening set's entry in follow_fd: EPOLLIN while offered, nothing (never reported) else.
void offer_listening(bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    epoll_ctl(follow_fd, EPOLL_CTL_MOD, epoll_fd, &ev);
}

// mqtt_command_mutex held: the listening set out of follow_fd again.
void withdraw_listening_locked() {
    listening_offered = false;
    offer_listening(false);
    if (deadline_armed) {
        itimerspec off{};
        timerfd_settime(deadline_fd, 0, &off, nullptr);
        deadline_armed = false;
    }
}

// Listener, after a round: the oldest command when none runs (the listening then offered to
// the other thread); false when there is none to take.
bool take_command(mqtt_command_job_t& job) {
    {
        std::lock_guard<std::mutex> lk(mqtt_command_mutex);
        if (command_running || mqtt_command_queue.empty()) return false;
    }
    const int timeout = due_work();  // the deadline the other thread must keep meanwhile
    std::lock_guard<std::mutex> lk(mqtt_command_mutex);
    if (command_running || mqtt_command_queue.empty()) return false;
    job = std::move(mqtt_command_queue.front());
    mqtt_command_queue.pop_front();
    command_running = true;
    if (timeout >= 0) {
        itimerspec at{};
        at.it_value.tv_sec = timeout / 1000;
        at.it_value.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L + 1;
        timerfd_settime(deadline_fd, 0, &at, nullptr);
        deadline_armed = true;
    }
    offer_listening(true);
    listening_offered = true;
    return true;
}

// Runs job and then every command queued meanwhile; true when this thread is the listener
// again (the other one never needed the listening set), false when the other one took it.
bool run_commands(mqtt_command_job_t job) {
    for (;;) {
        if (paused_clients.load() > 0) wake_broker();  // the listener also looks again on its own
        mqtt_command_run(job.client_fd, job.payload.c_str(), 0);
        std::lock_guard<std::mutex> lk(mqtt_command_mutex);
        if (mqtt_command_queue.empty()) {
            command_running = false;
            if (!listening_offered) return false;
            withdraw_listening_locked();
            return true;
        }
        job = std::move(mqtt_command_queue.front());
        mqtt_command_queue.pop_front();
    }
}

// The thread that holds neither role: waits until the listening set or its deadline needs a
// listener while the other thread runs a command, and takes the listening over.
void follow() {
    epoll_event ev[2];
    for (;;) {
        if (epoll_wait(follow_fd, ev, 2, -1) < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lk(mqtt_command_mutex);
        if (listening_offered) {
            withdraw_listening_locked();
            return;
        }
        uint64_t ticks;  // a deadline of a listening set taken back already
        if (read(deadline_fd, &ticks, sizeof ticks) < 0) {
        }
    }
}

void broker_thread(bool listener) {
    for (;;) {
        if (!listener) follow();
        mqtt_command_job_t job;
        while (!take_command(job)) listen_round();
        listener = run_commands(std::move(job));
    }
}

}  // namespace

socket_record_t::~socket_record_t() {
    if (sockfd < 0) return;
    if (abort_close.load()) {  // nobody reads: reset, leave nothing for the kernel to deliver
        linger lg{1, 0};
        setsockopt(sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(sockfd);
}

// ---- interfaces ----

// Connection numbers run from 1 and are never reused (wrap after 2^31 connections).
int mqtt_client_number_take() {
    static std::atomic<int> next_client{1};
    int n = next_client.fetch_add(1);
    if (n <= 0) {
        next_client.store(2);
        n = 1;
    }
    return n;
}

void mqtt_command_handler_set(mqtt_command_handler_t handler) { command_handler.store(handler); }

int mqtt_command_run(int client, const char* payload, int type) {
    // The threads fed by what the command logs and reports wake once its reply is out.
    frame_ring_kick_hold hold;
    mqtt_command_handler_t h = command_handler.load();
    return h ? h(client, payload, type) : MqttMessageHandle(client, payload, type);
}

void mqtt_login_hooks_set(mqtt_make_login_t make, mqtt_announce_login_t announce) {
    make_login_hook.store(make);
    announce_login_hook.store(announce);
}

int mqtt_listen_socket(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("ERROR opening socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        printf("ERROR on setsockopt: %s\n", strerror(errno));
    set_nonblock(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        printf("ERROR on binding: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    listen(fd, 5);
    return fd;
}

void mqtt_copy_topic(char* dst, size_t size, uint8_t* dlen, const char* src, uint8_t len) {
    if (!src || !len || size < 1) return;
    const uint8_t n = static_cast<uint8_t>(std::min<size_t>(len, size - 1));
    memcpy(dst, src, n);
    dst[n] = 0;
    *dlen = n;
}

int mqtt_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                     uint8_t serverTopicLen) {
    {
        std::lock_guard<std::mutex> lk(mqtt_server_public.mqtt_mutex);
        mqtt_server_public.socket_record.clear();
    }
    const int fd = mqtt_listen_socket(port);
    if (fd < 0) return -1;
    auto& s = mqtt_server_public;
    mqtt_copy_topic(s.clientSubTopic, sizeof s.clientSubTopic, &s.clientTopicLen, clentSubTopic, cIientTopicLen);
    mqtt_copy_topic(s.serverSubTopic, sizeof s.serverSubTopic, &s.serverSubicLen, serverSubTopic, serverTopicLen);
    s.serverSockFd = fd;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        printf("epoll_create failed: %s\n", strerror(errno));
        ota_end_process(-1);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd >= 0) {
        epoll_event wev{};
        wev.events = EPOLLIN;
        wev.data.u64 = kWakeKey;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wev);
    }
    follow_fd = epoll_create1(EPOLL_CLOEXEC);
    deadline_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (follow_fd < 0 || deadline_fd < 0) {
        printf("broker wait set failed: %s\n", strerror(errno));
        ota_end_process(-1);
    }
    epoll_event tev{};
    tev.events = EPOLLIN;
    epoll_ctl(follow_fd, EPOLL_CTL_ADD, deadline_fd, &tev);
    epoll_event lev{};  // offered while a command runs
    epoll_ctl(follow_fd, EPOLL_CTL_ADD, epoll_fd, &lev);
    try {
        std::thread(broker_thread, true).detach();
    } catch (...) {
        printf("Create server_do_pthread Error\n");
        return -1;
    }
    try {
        std::thread(broker_thread, false).detach();
    } catch (...) {
        printf("Create mqtt_command_worker Error\n");
        return -1;
    }
    return 0;
}

int mqtt_server_adopt(int fd) {
    if (epoll_fd < 0 || fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return add_client(fd, addr);
}

int send_msg(int client, const uint8_t* bytes, int count) {
    if (client == 0 || !bytes || count <= 0) return 0;
    auto r = find_client(client);
    if (!r) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "client gone, reply dropped fd:%d", client);
        return -1;
    }
    const int sent = send_record(*r, bytes, static_cast<size_t>(count));
    frame_ring_kick_flush();  // a reply is out: what the command held back may be taken
    return sent;
}

int MqttSendPublishMessage(int client, const char* payload, int len, const char* topic, int topicLen) {
    if (len < 0 || topicLen < 0 || topicLen > 65535 || (!payload && len > 0) || !topic) return -1;
    std::vector<uint8_t> pkt;
    try {
        pkt = mqtt_build_publish(topic, static_cast<size_t>(topicLen), reinterpret_cast<const uint8_t*>(payload),
                                 static_cast<size_t>(len), 0, 0, 0);
    } catch (const std::bad_alloc&) {
        LOG_INFO("[%s],malloc error!", "MqttSendPublishMessage");
        return -1;
    }
    return send_msg(client, pkt.data(), static_cast<int>(pkt.size()));
}

int mqtt_publish_with_qos(int client, const char* topic, const char* msg, int msgl) {
    if (!topic || !msg || msgl < 0) return -1;
    if (function_infor.enable_mqtt_infor.load()) printf("msg:%.*s\n", msgl, msg);
    return MqttSendPublishMessage(client, msg, msgl, topic, static_cast<int>(strlen(topic)));
}

int mqtt_publish(const char* topic, const char* msg, int msgl, int retain, int qos) {
    if (!topic || !msg || msgl < 0 || qos < 0 || qos > 2) return -1;
    auto& s = mqtt_server_public;
    struct target_t {
        std::shared_ptr<socket_record_t> r;
        int qos;
        uint16_t id;
    };
    std::vector<target_t> targets;
    {
        // Only the choice of clients and their packet identifiers is made under the list lock.
        std::lock_guard<std::mutex> lk(s.mqtt_mutex);
        if (s.socket_record.empty()) return -1;
        int visited = 0;
        for (auto& r : s.socket_record) {
            if (visited++ >= kMaxBroadcast) break;
            if (!r->listed || !r->isSubscript) continue;
            int q = std::min<int>(qos, r->grantedQos);
            uint16_t id = 0;
            if (q > 0) {
                r->publish_seq = (r->publish_seq % 65535) + 1;
                id = static_cast<uint16_t>(r->publish_seq);
            }
            targets.push_back({r, q, id});
        }
    }
    size_t tl = strlen(topic);
    bool first = true;
    for (auto& t : targets) {
        // The pace between sends; clients not sent to cost no pause.
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = false;
        std::vector<uint8_t> pkt;
        try {
            pkt = mqtt_build_publish(topic, tl, reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(msgl),
                                     t.qos, retain, t.id);
        } catch (const std::bad_alloc&) {
            LOG_INFO("[%s],malloc error!", "mqtt_publish");
            return 1;
        }
        // Under the connection's own write lock only: readers, replies and the main loop go on.
        int sent = send_record(*t.r, pkt.data(), pkt.size());
        std::lock_guard<std::mutex> lk(s.mqtt_mutex);
        if (sent > 0) {
            t.r->sendCount = 0;
            t.r->subTimeoutOld = 0;
        } else if (t.r->listed && ++t.r->sendCount >= 3) {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "delete sockfd:%d", t.r->client);
            t.r->sendCount = 0;
            drop_locked(t.r, false);
        }
    }
    return 1;
}

void clear_client_nopwd() {
    std::vector<std::pair<int, mqtt_user_passwd_t>> announce;
    std::vector<std::shared_ptr<socket_record_t>> done;
    auto& s = mqtt_server_public;
    {
        std::lock_guard<std::mutex> lk(s.mqtt_mutex);
        for (auto& r : s.socket_record) {
            if (r->connectNoPwd != 1) continue;
            FLOG(HISTORY_TYPE_MQTT_SERVER, "fd:%d,connectTimeNoPwd:%d,connectNoPwd:%d", r->client, r->connectTimeNoPwd,
                 r->connectNoPwd);
            if (r->connectTimeNoPwd > 0) {
                if (r->username[0]) {
                    mqtt_user_passwd_t login{};
                    snprintf(login.username, sizeof login.username, "%s", r->username);
                    snprintf(login.passwd, sizeof login.passwd, "%s", r->passwd);
                    login.mqttFd = r->client;
                    announce.emplace_back(r->client, login);
                }
                --r->connectTimeNoPwd;
            }
            if (r->connectTimeNoPwd == 0) done.push_back(r);
        }
    }
    // Outside the list lock: the announcement sends through the client look-up.
    for (auto& a : announce) announce_login(a.first, a.second);
    if (done.empty()) return;
    std::lock_guard<std::mutex> lk(s.mqtt_mutex);
    for (auto& r : done) {
        if (!r->listed) continue;
        delete_username_pwd_db(r->client, 0);
        r->abort_close.store(true);  // nobody reads it: reset, nothing left for the kernel
        drop_locked(r, true);
    }
}
