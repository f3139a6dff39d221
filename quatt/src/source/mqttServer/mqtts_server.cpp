// TLS MQTT broker of the four-channel gateway (see mqtts_server.h).
#include "mqttServer/mqtts_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/login.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "mqtt/mqtt_codec.h"
#include "mqttServer/mqtt_server.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"

namespace {

constexpr int kSendBuf = 262144;
constexpr size_t kReadChunk = 16384;  // one TLS record
constexpr uint64_t kListenKey = 0;
// A publish this long or longer goes out in pieces, a pause after each, so that one large
// reply does not hold the connection's receiver for the whole of it; the client's other
// packets wait behind it, other clients do not.
constexpr size_t kPacedPacket = 16000;
constexpr size_t kPiece = 8000;
constexpr auto kPiecePause = std::chrono::milliseconds(100);

// One TLS client, owned by the client list (shared while a thread writes to it).
struct mqtts_client_t {
    int sockfd = -1;
    int client = 0;  // connection number
    SSL* ssl = nullptr;
    char clientIp[16] = {};
    // Under mqtts_mutex.
    uint8_t is_connect = 0;
    uint8_t isSubscript = 0;
    char username[64] = {};
    char passwd[128] = {};
    // Event thread only.
    bool ssl_handshake_complete = false;
    bool want_write = false;   // the TLS layer waits for the socket to be writable
    std::vector<uint8_t> rx;   // bytes of a packet not yet complete
    // The TLS connection, used by one thread at a time, and what waits to be written on it.
    std::mutex wmutex;
    std::deque<std::vector<uint8_t>> out;
    size_t out_off = 0;    // bytes of the first packet already written
    size_t out_bytes = 0;  // bytes waiting
    std::chrono::steady_clock::time_point next_piece{};  // a large packet's next piece not before
    std::atomic<bool> closed{false};
    std::atomic<bool> abort_close{false};  // cut off after a failed write: close without lingering
    bool listed = false;  // under mqtts_mutex

    ~mqtts_client_t() {
        if (ssl) SSL_free(ssl);
        if (sockfd < 0) return;
        if (abort_close.load()) {  // nobody reads: reset, leave nothing for the kernel to deliver
            linger lg{1, 0};
            setsockopt(sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(sockfd);
    }
};

struct mqtt_server_tls_publict_t {
    char clientSubTopic[128] = {};
    uint8_t clientTopicLen = 0;
    char serverSubTopic[128] = {};
    uint8_t serverSubicLen = 0;
    int serverSockFd = -1;
    std::vector<std::shared_ptr<mqtts_client_t>> mqtt_tls_client;
    std::mutex mqtts_mutex;  // the list and the records' state; taken before a record's wmutex
};
// Never destroyed: the threads run until the process ends, also through exit().
mqtt_server_tls_publict_t& mqtt_server_tls_public = *new mqtt_server_tls_publict_t;

SSL_CTX* ssl_ctx = nullptr;
int epoll_fd = -1;
int writer_wake_fd = -1;  // eventfd: a client has bytes for the writer
std::atomic<bool> running{false};

// Clients with bytes for the writer thread.
std::mutex& packet_mutex = *new std::mutex;
std::vector<int>& packet_ready = *new std::vector<int>;

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::shared_ptr<mqtts_client_t> look_up_by_socketfd(int client) {
    std::lock_guard<std::mutex> lk(mqtt_server_tls_public.mqtts_mutex);
    for (auto& r : mqtt_server_tls_public.mqtt_tls_client)
        if (r->client == client) return r;
    return nullptr;
}

// Ends a connection on a failed or overflowing write (wmutex held): the event thread then sees
// the hang-up and removes the client.
void cut_off_locked(mqtts_client_t& r) {
    r.closed.store(true);
    r.abort_close.store(true);
    shutdown(r.sockfd, SHUT_RDWR);
}

void delete_tls_socketfd_record(const std::shared_ptr<mqtts_client_t>& r) {
    auto& s = mqtt_server_tls_public;
    std::lock_guard<std::mutex> lk(s.mqtts_mutex);
    auto it = std::find(s.mqtt_tls_client.begin(), s.mqtt_tls_client.end(), r);
    if (it == s.mqtt_tls_client.end() || !r->listed) {
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "no socketfd delete!");
        return;
    }
    s.mqtt_tls_client.erase(it);
    r->listed = false;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->sockfd, nullptr);
    {
        std::lock_guard<std::mutex> wl(r->wmutex);
        // A close_notify when the session got that far; queued packets are dropped with it.
        if (r->ssl_handshake_complete && !r->closed.load()) SSL_shutdown(r->ssl);
        r->closed.store(true);
        r->out.clear();
        r->out_bytes = 0;
    }
    shutdown(r->sockfd, SHUT_RDWR);
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "client close: %d,ip:%s", r->client, r->clientIp);
}

void wake_writer(int client) {
    {
        std::lock_guard<std::mutex> lk(packet_mutex);
        packet_ready.push_back(client);
    }
    uint64_t one = 1;
    if (write(writer_wake_fd, &one, sizeof one) < 0) {
    }  // already signalled
}

// What ssl_nonblocking_write leaves: all written, the socket must drain first, failed, or the
// next piece of a large packet is due later (at next_piece).
enum write_state_e { WRITE_DONE = 1, WRITE_BLOCKED = 0, WRITE_FAILED = -1, WRITE_PACED = 2 };

// Writes what waits, as far as the connection and the pace of large packets allow (wmutex held).
int ssl_nonblocking_write(mqtts_client_t& r) {
    while (!r.out.empty()) {
        const auto& p = r.out.front();
        size_t end = p.size();
        if (p.size() >= kPacedPacket) {
            if (std::chrono::steady_clock::now() < r.next_piece) return WRITE_PACED;
            end = std::min(p.size(), (r.out_off / kPiece + 1) * kPiece);
        }
        ERR_clear_error();
        int n = SSL_write(r.ssl, p.data() + r.out_off, static_cast<int>(end - r.out_off));
        if (n > 0) {
            r.out_off += static_cast<size_t>(n);
            r.out_bytes -= static_cast<size_t>(n);
            const bool paced = p.size() >= kPacedPacket;
            if (paced && r.out_off == end) r.next_piece = std::chrono::steady_clock::now() + kPiecePause;
            if (r.out_off == p.size()) {
                r.out.pop_front();
                r.out_off = 0;
            }
            continue;
        }
        int e = SSL_get_error(r.ssl, n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return WRITE_BLOCKED;
        unsigned long code = ERR_peek_error();
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "SSL error: %s fd:%d", code ? ERR_error_string(code, nullptr) : strerror(errno),
             r.client);
        return WRITE_FAILED;
    }
    return WRITE_DONE;
}

// Queues one whole packet for the client (wmutex held); false when the client is closed or the
// bytes waiting for it would pass the plain broker's bound (it is then cut off).
bool enqueue_locked(mqtts_client_t& r, const uint8_t* bytes, size_t count) {
    if (r.closed.load() || count == 0) return false;
    if (r.out_bytes + count > MQTT_OUT_QUEUE_LIMIT) {
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "client fd:%d reads nothing, %zu bytes waiting", r.client, r.out_bytes);
        cut_off_locked(r);
        return false;
    }
    r.out.emplace_back(bytes, bytes + count);
    r.out_bytes += count;
    return true;
}

// An acknowledgement from the event thread: written at once, what the socket does not take is
// left to the writer.
void send_now(mqtts_client_t& r, const uint8_t* bytes, size_t count) {
    bool hand_over = false;
    {
        std::lock_guard<std::mutex> lk(r.wmutex);
        if (!enqueue_locked(r, bytes, count)) return;
        int rc = ssl_nonblocking_write(r);
        if (rc == WRITE_FAILED) cut_off_locked(r);
        hand_over = rc == WRITE_BLOCKED || rc == WRITE_PACED;
    }
    if (hand_over) wake_writer(r.client);
}

void send_bytes(mqtts_client_t& r, std::initializer_list<uint8_t> b) { send_now(r, b.begin(), b.size()); }

void mqtts_qos2_pubrel(mqtts_client_t& r, uint8_t type, uint16_t id) {
    send_bytes(r, {type, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)});
}

bool login_required() { return function_infor.enable_udp_encrpyt.load() != 0; }

void drop_invalid(const std::shared_ptr<mqtts_client_t>& r, const char* why) {
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "mqtts server drop fd:%d,ip:%s,%s", r->client, r->clientIp, why);
    delete_tls_socketfd_record(r);
}

// CONNECT; false when the client was removed.
bool handle_connect(const std::shared_ptr<mqtts_client_t>& r, const uint8_t* body, size_t len) {
    if (r->is_connect) {
        drop_invalid(r, "second CONNECT");
        return false;
    }
    if (int level = mqtt_connect_level(body, len); level >= 0 && !mqtt_level_supported(level)) {
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "unsupported protocol level %d fd:%d,ip:%s", level, r->client, r->clientIp);
        send_bytes(*r, {0x20, 0x02, 0x00, 0x01});
        delete_tls_socketfd_record(r);
        return false;
    }
    mqtt_connect_t c;
    if (mqtt_parse_connect(body, len, &c) != 0) {
        drop_invalid(r, "malformed CONNECT");
        return false;
    }
    LOG_DEBUG("CONNECT FLAG:%X", c.flags);
    mqtt_user_passwd_t login{};
    bool ok = !login_required();
    if (!ok && c.has_user && !c.username.empty() && c.username.size() < sizeof login.username &&
        c.password.size() < sizeof login.passwd) {
        snprintf(login.username, sizeof login.username, "%s", c.username.c_str());
        snprintf(login.passwd, sizeof login.passwd, "%s", c.password.c_str());
        // Only logins issued by the home-automation discovery are valid here.
        ok = get_ha_username_passwd(login) == 0;
    }
    if (!ok) {
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "invalid username pwd fd:%d,ip:%s", r->client, r->clientIp);
        send_bytes(*r, {0x20, 0x02, 0x00, 0x04});
        delete_tls_socketfd_record(r);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mqtt_server_tls_public.mqtts_mutex);
        r->is_connect = 1;
        snprintf(r->username, sizeof r->username, "%s", login.username);
        snprintf(r->passwd, sizeof r->passwd, "%s", login.passwd);
    }
    send_bytes(*r, {0x20, 0x02, 0x00, 0x00});
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "[%s]--- mqtt connetc clientfd:%d", "mqtts_connect_ack_upwd", r->client);
    return true;
}

bool on_command_topic(const mqtt_publish_in_t& p) {
    const auto& s = mqtt_server_tls_public;
    return s.serverSubicLen > 0 && p.topic_len == s.serverSubicLen &&
           memcmp(p.topic, s.serverSubTopic, p.topic_len) == 0;
}

// PUBLISH; false when the client was removed. A command runs on this thread.
bool handle_publish(const std::shared_ptr<mqtts_client_t>& r, uint8_t first, const uint8_t* body, size_t len) {
    mqtt_publish_in_t p;
    int rc = mqtt_parse_publish(first, body, len, &p);
    if (rc == -2) return true;  // a too long topic is ignored
    if (rc != 0) {
        drop_invalid(r, "malformed PUBLISH");
        return false;
    }
    if (p.qos == 1) mqtts_qos2_pubrel(*r, 0x40, p.id);
    if (p.qos == 2) mqtts_qos2_pubrel(*r, 0x50, p.id);
    if (!on_command_topic(p) || p.payload_len == 0) return true;
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "mqtts rev length:%zu", p.payload_len);
    const std::string payload(reinterpret_cast<const char*>(p.payload), p.payload_len);
    mqtt_command_run(r->client, payload.c_str(), 1);
    return r->listed;
}

bool handle_subscribe(const std::shared_ptr<mqtts_client_t>& r, const uint8_t* body, size_t len) {
    mqtt_subscribe_t sub;
    int rc = mqtt_parse_subscribe(body, len, &sub);
    if (rc == -2) {
        drop_invalid(r, "malformed SUBSCRIBE");
        return false;
    }
    // Any filter is granted: replies and reports go out on the reply topic whatever it named.
    std::vector<uint8_t> codes;
    if (rc != 0)
        codes.push_back(0x80);
    else
        codes = sub.qos;
    if (rc == 0) {
        std::lock_guard<std::mutex> lk(mqtt_server_tls_public.mqtts_mutex);
        r->isSubscript = 1;
    }
    const std::vector<uint8_t> ack = mqtt_build_suback(sub.id, codes);
    send_now(*r, ack.data(), ack.size());
    return true;
}

// One complete packet; false when the client is gone.
bool handle_packet(const std::shared_ptr<mqtts_client_t>& r, const uint8_t* pkt, size_t total, size_t header) {
    const uint8_t first = pkt[0];
    const uint8_t* body = pkt + header;
    const size_t len = total - header;
    const int type = first >> 4;
    uint16_t id = 0;
    // The first packet of a session must be CONNECT.
    if (type != 1 && !r->is_connect) {
        drop_invalid(r, "first packet not CONNECT");
        return false;
    }
    switch (type) {
    case 1:
        return handle_connect(r, body, len);
    case 3:
        return handle_publish(r, first, body, len);
    case 5:
    case 6:
        if (mqtt_parse_msg_id(body, len, &id) != 0) {
            drop_invalid(r, "short packet");
            return false;
        }
        mqtts_qos2_pubrel(*r, type == 5 ? 0x62 : 0x70, id);
        return true;
    case 8:
        return handle_subscribe(r, body, len);
    case 10:
        if (mqtt_parse_msg_id(body, len, &id) != 0) {
            drop_invalid(r, "short packet");
            return false;
        }
        mqtts_qos2_pubrel(*r, 0xB0, id);
        {
            std::lock_guard<std::mutex> lk(mqtt_server_tls_public.mqtts_mutex);
            r->isSubscript = 0;
        }
        return true;
    case 12:
        send_bytes(*r, {0xD0, 0x00});
        return true;
    case 14:
        delete_tls_socketfd_record(r);
        return false;
    default:
        return true;
    }
}

// Every complete packet of the client's buffer; a packet cut across reads waits for the rest.
void process_rx(const std::shared_ptr<mqtts_client_t>& r) {
    size_t off = 0;
    while (r->listed) {
        size_t total = 0, header = 0;
        int rc = mqtt_frame_length(r->rx.data() + off, r->rx.size() - off, &total, &header);
        if (rc == 0) break;
        if (rc < 0 || (!r->is_connect && total > MQTT_MAX_PRE_CONNECT)) {
            drop_invalid(r, "bad packet length");
            return;
        }
        if (r->rx.size() - off < total) break;
        if (!handle_packet(r, r->rx.data() + off, total, header)) return;
        off += total;
    }
    r->rx.erase(r->rx.begin(), r->rx.begin() + static_cast<long>(off));
}

void watch(const mqtts_client_t& r) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (r.want_write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = static_cast<uint64_t>(r.client);
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, r.sockfd, &ev);
}

// Clients with decrypted bytes left after their share of one pass (event thread only).
std::vector<int>& read_again = *new std::vector<int>;
constexpr int kReadsPerEvent = 64;

// Input (or room) on one client: the handshake step, then what the TLS layer has, a record at a
// time, each handled before the next is read (records already decrypted included).
void mqtts_do_socket(const std::shared_ptr<mqtts_client_t>& r) {
    const bool was_want_write = r->want_write;
    r->want_write = false;
    bool gone = false;
    for (int reads = 0; !gone; ++reads) {
        uint8_t buf[kReadChunk];
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(r->wmutex);
            if (r->closed.load()) {
                gone = true;
                break;
            }
            if (!r->ssl_handshake_complete) {
                ERR_clear_error();
                int rc = SSL_do_handshake(r->ssl);
                if (rc != 1) {
                    int e = SSL_get_error(r->ssl, rc);
                    if (e == SSL_ERROR_WANT_WRITE) r->want_write = true;
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
                    unsigned long code = ERR_peek_error();
                    FLOG(HISTORY_TYPE_MQTTS_SERVER, "SSL handshake failed! fd:%d,ip:%s,%s", r->client, r->clientIp,
                         code ? ERR_reason_error_string(code) : "closed");
                    gone = true;
                    break;
                }
                r->ssl_handshake_complete = true;
                LOG_DEBUG("+++++++++SSL handshake successed++++++++++");
            }
            if (reads >= kReadsPerEvent) {
                if (SSL_pending(r->ssl) > 0) read_again.push_back(r->client);
                break;
            }
            ERR_clear_error();
            n = SSL_read(r->ssl, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(r->ssl, n);
                if (e == SSL_ERROR_WANT_WRITE) r->want_write = true;
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
                if (e != SSL_ERROR_ZERO_RETURN)
                    FLOG(HISTORY_TYPE_MQTTS_SERVER, "mqtts server recv ret:%d,errno:%d fd:%d", n, errno, r->client);
                gone = true;
                break;
            }
        }
        // Handled outside the connection's lock: replies and acknowledgements take it.
        r->rx.insert(r->rx.end(), buf, buf + n);
        process_rx(r);
        if (!r->listed) return;
    }
    if (gone) {
        if (r->listed) delete_tls_socketfd_record(r);
        return;
    }
    if (r->listed && r->want_write != was_want_write) watch(*r);
}

// Connections that have not completed handshake and CONNECT, in accept order.
struct pending_connect_t {
    std::chrono::steady_clock::time_point deadline;
    int client;
};
std::deque<pending_connect_t>& pending_connects = *new std::deque<pending_connect_t>;
std::mutex& pending_mutex = *new std::mutex;  // a test's adopted client comes from its own thread

// Closes connections whose deadline has passed; the time to the next deadline in ms, -1 when none.
int expire_pending_connects() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(pending_mutex);
    while (!pending_connects.empty()) {
        const pending_connect_t& p = pending_connects.front();
        auto r = look_up_by_socketfd(p.client);
        if (!r || r->is_connect) {
            pending_connects.pop_front();
            continue;
        }
        if (p.deadline > now)
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1);
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "%s in time fd:%d,ip:%s",
             r->ssl_handshake_complete ? "no CONNECT" : "no TLS handshake", r->client, r->clientIp);
        pending_connects.pop_front();
        r->abort_close.store(true);
        delete_tls_socketfd_record(r);
    }
    return -1;
}

int add_client(int fd, const sockaddr_in& addr);

void accept_client(int lfd) {
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &alen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The listener stays readable while out of descriptors: do not spin on it.
            LOG_INFO("ERROR on accept: %s", strerror(err));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    tcp_set_nodelay(fd);
    add_client(fd, addr);
}

// Lists a connected socket as a client with its handshake pending; its number, or -1 (the
// socket is then closed).
int add_client(int fd, const sockaddr_in& addr) {
    auto r = std::make_shared<mqtts_client_t>();
    r->sockfd = fd;
    r->client = mqtt_client_number_take();
    inet_ntop(AF_INET, &addr.sin_addr, r->clientIp, sizeof r->clientIp);
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "client fd:%d ip:%s connect", r->client, r->clientIp);
    r->ssl = SSL_new(ssl_ctx);
    if (!r->ssl || SSL_set_fd(r->ssl, fd) != 1) {
        LOG_INFO("SSL_new failed");
        return -1;  // the record closes the socket
    }
    SSL_set_accept_state(r->ssl);
    // No lingering close: it would wait for the peer on the event thread (see the plain broker).
    int sndbuf = kSendBuf;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    {
        std::lock_guard<std::mutex> lk(mqtt_server_tls_public.mqtts_mutex);
        r->listed = true;
        mqtt_server_tls_public.mqtt_tls_client.push_back(r);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(r->client);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        perror("epoll_ctl");
        delete_tls_socketfd_record(r);
        return -1;
    }
    // The handshake and the CONNECT share the plain broker's CONNECT deadline.
    std::lock_guard<std::mutex> lk(pending_mutex);
    pending_connects.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTT_CONNECT_TIMEOUT_MS), r->client});
    return r->client;
}

void mqtts_server_do_pthread() {
    epoll_event events[20];
    for (;;) {
        int timeout = read_again.empty() ? expire_pending_connects() : 0;
        int n = epoll_wait(epoll_fd, events, 20, timeout);
        if (n < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListenKey) {
                accept_client(mqtt_server_tls_public.serverSockFd);
                continue;
            }
            auto r = look_up_by_socketfd(static_cast<int>(events[i].data.u64));
            if (!r) continue;
            if (events[i].events & (EPOLLIN | EPOLLOUT | EPOLLRDHUP))
                mqtts_do_socket(r);
            else if (events[i].events & (EPOLLHUP | EPOLLERR))
                delete_tls_socketfd_record(r);
        }
        std::vector<int> again;
        again.swap(read_again);
        for (int c : again)
            if (auto r = look_up_by_socketfd(c)) mqtts_do_socket(r);
    }
}

// Writer thread: writes what was queued, client by client; a client whose socket is full waits
// for room, and one whose large packet waits for its next piece is come back to when it is due,
// without holding up the others.
void ssl_packet_thread_func() {
    using clock = std::chrono::steady_clock;
    std::vector<int> blocked;
    std::vector<std::pair<int, clock::time_point>> paced;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({writer_wake_fd, POLLIN, 0});
        std::vector<std::shared_ptr<mqtts_client_t>> held;
        for (int c : blocked)
            if (auto r = look_up_by_socketfd(c)) {
                fds.push_back({r->sockfd, POLLOUT, 0});
                held.push_back(r);
            }
        // A blocked client is tried again at least every 20 ms, a paced one when its piece is due.
        int timeout = held.empty() ? -1 : 20;
        for (const auto& p : paced) {
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(p.second - clock::now()).count() + 1;
            const int wait = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 1000)));
            if (timeout < 0 || wait < timeout) timeout = wait;
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint64_t v;
        if (read(writer_wake_fd, &v, sizeof v) < 0) {
        }  // nothing signalled
        std::vector<int> work;
        {
            std::lock_guard<std::mutex> lk(packet_mutex);
            work.swap(packet_ready);
        }
        work.insert(work.end(), blocked.begin(), blocked.end());
        const auto now = clock::now();
        std::vector<std::pair<int, clock::time_point>> not_due;
        for (const auto& p : paced) {
            if (p.second <= now) work.push_back(p.first);
            else not_due.push_back(p);
        }
        std::sort(work.begin(), work.end());
        work.erase(std::unique(work.begin(), work.end()), work.end());
        blocked.clear();
        paced.clear();
        for (int c : work) {
            auto r = look_up_by_socketfd(c);
            if (!r) continue;
            std::lock_guard<std::mutex> lk(r->wmutex);
            if (r->closed.load() || !r->ssl_handshake_complete) continue;
            int rc = ssl_nonblocking_write(*r);
            if (rc == WRITE_BLOCKED) blocked.push_back(c);
            if (rc == WRITE_PACED) paced.emplace_back(c, r->next_piece);
            if (rc == WRITE_FAILED) {
                FLOG(HISTORY_TYPE_MQTTS_SERVER, "[%s]send msg falied! fd:%d", "ssl_packet_route", c);
                cut_off_locked(*r);
            }
        }
        // Clients still waiting for their piece and not in this pass's work.
        for (const auto& p : not_due)
            if (std::find(work.begin(), work.end(), p.first) == work.end()) paced.push_back(p);
    }
}

// Largest reply written by the publishing thread itself (a larger one is left to the writer and
// its pacing).
constexpr size_t kInlineWriteMax = 8000;

// Queues one PUBLISH for a subscribed client (mqtts_mutex held); the client number to hand to
// the writer, 0 when dropped, -1 when written already. With write_now, a small packet that
// nothing waits before is written here (one wake-up of the writer less); what the socket does
// not take is left to the writer.
int queue_publish_locked(mqtts_client_t& r, const std::vector<uint8_t>& pkt, bool write_now = false) {
    if (!r.listed || !r.isSubscript) return 0;  // a client that never subscribed gets nothing
    std::lock_guard<std::mutex> lk(r.wmutex);
    const bool nothing_waits = r.out.empty();
    if (!enqueue_locked(r, pkt.data(), pkt.size())) return 0;
    if (write_now && nothing_waits && r.ssl_handshake_complete && pkt.size() <= kInlineWriteMax) {
        const int rc = ssl_nonblocking_write(r);
        if (rc < 0) {
            cut_off_locked(r);
            return 0;
        }
        if (rc == 1) return -1;
    }
    return r.client;
}

std::vector<uint8_t> build_publish(const char* topic, const char* msg, uint32_t msgl) {
    size_t tl = strnlen(topic, 127);  // topics of at most 127 characters
    return mqtt_build_publish(topic, tl, reinterpret_cast<const uint8_t*>(msg), msgl, 0, 0, 0);
}

// The key file holds a readable private key that is not the one of the context's certificate.
bool key_of_another_certificate(SSL_CTX* ctx, const std::string& key) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    BIO* bio = BIO_new_file(key.c_str(), "r");
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool other = cert && pkey && X509_check_private_key(cert, pkey) != 1;
    EVP_PKEY_free(pkey);
    BIO_free(bio);
    return other;
}

// The server context: TLS 1.2 and 1.3 only, no compression or renegotiation, no client
// certificate; nullptr (logged) when the certificate or key cannot be used.
SSL_CTX* make_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        perror("无法创建SSL上下文");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string cert = plat_path(MQTTS_CERT_FILE);
    const std::string key = plat_path(MQTTS_KEY_FILE);
    const char* failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        failed = "SSL_CTX_use_certificate_file failed";
    else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        // The library refuses a key of another certificate already here: say which it was.
        failed = key_of_another_certificate(ctx, key) ? "Private key does not match the certificate"
                                                      : "SSL_CTX_use_PrivateKey_file failed";
    else if (SSL_CTX_check_private_key(ctx) != 1)
        failed = "Private key does not match the certificate";
    if (failed) {
        ERR_print_errors_fp(stderr);
        fprintf(stderr, "%s\n", failed);
        FLOG(HISTORY_TYPE_MQTTS_SERVER, "%s, TLS broker not started", failed);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}  // namespace

int mqtts_server_init(int port, const char* clentSubTopic, uint8_t cIientTopicLen, const char* serverSubTopic,
                      uint8_t serverTopicLen) {
    if (running.load()) return 0;
    auto& s = mqtt_server_tls_public;
    {
        std::lock_guard<std::mutex> lk(s.mqtts_mutex);
        s.mqtt_tls_client.clear();
    }
    ssl_ctx = make_context();
    if (!ssl_ctx) return -1;
    // TLS writes go through write(): a peer that has gone must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = mqtt_listen_socket(port);
    if (fd < 0) return -1;
    mqtt_copy_topic(s.clientSubTopic, sizeof s.clientSubTopic, &s.clientTopicLen, clentSubTopic, cIientTopicLen);
    mqtt_copy_topic(s.serverSubTopic, sizeof s.serverSubTopic, &s.serverSubicLen, serverSubTopic, serverTopicLen);
    s.serverSockFd = fd;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    writer_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd < 0 || writer_wake_fd < 0) {
        perror("epoll_create");
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) perror("epoll_ctl");
    try {
        std::thread(mqtts_server_do_pthread).detach();
    } catch (...) {
        printf("Create pthread mqtts_server_do_pthread Error:%d\n", errno);
        return -1;
    }
    try {
        std::thread(ssl_packet_thread_func).detach();
    } catch (...) {
        printf("Create pthread ssl_packet_thread_func Error:%d\n", errno);
        return -1;
    }
    running.store(true);
    printf("Create pthread ssl_packet_thread_func Success!\n");
    return 0;
}

int mqtts_server_adopt(int fd) {
    if (!running.load() || fd < 0) return -1;
    set_nonblock(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return add_client(fd, addr);
}

int mqtts_publish_with_qos(int client, const char* topic, const char* msg, uint32_t msgl, uint8_t, uint8_t,
                           uint8_t) {
    if (!running.load() || !topic || (!msg && msgl)) return 0;
    std::vector<uint8_t> pkt = build_publish(topic, msg, msgl);
    int ready = 0;
    {
        auto& s = mqtt_server_tls_public;
        std::lock_guard<std::mutex> lk(s.mqtts_mutex);
        for (auto& r : s.mqtt_tls_client)
            if (r->client == client) ready = queue_publish_locked(*r, pkt, true);
    }
    FLOG(HISTORY_TYPE_MQTTS_SERVER, "[%s]-----msgl:%u fd:%d%s", "mqtts_publish_with_qos", msgl, client,
         ready ? "" : " dropped");
    if (ready > 0) wake_writer(ready);
    frame_ring_kick_flush();  // a reply is out: what the command held back may be taken
    return 0;
}

int mqtts_publish(const char* topic, const char* msg, uint32_t msgl, uint8_t, uint8_t) {
    if (!running.load() || !topic || (!msg && msgl)) return 0;
    std::vector<uint8_t> pkt = build_publish(topic, msg, msgl);
    std::vector<int> ready;
    {
        auto& s = mqtt_server_tls_public;
        std::lock_guard<std::mutex> lk(s.mqtts_mutex);
        for (auto& r : s.mqtt_tls_client)
            if (int c = queue_publish_locked(*r, pkt)) ready.push_back(c);
    }
    for (int c : ready) wake_writer(c);
    return 0;
}
