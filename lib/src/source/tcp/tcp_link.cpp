// The shared TCP server (see tcp_link.h).
#include "tcp/tcp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/tcp_socket.h"
#include "tcp/tcp_frame.h"

using steady = std::chrono::steady_clock;

// One connection, shared by the server thread and the threads that send. It is held by shared_ptr
// because remove() can close it while a pass of run() or a send_all() copy still refers to it. A
// closed client keeps fd -1 and dead true, which queue() and flush() check before they touch the
// socket.
struct tcp_link::client_t {
    int id = 0;
    int fd = -1;  // -1 once closed; under smutex
    sockaddr_in addr{};
    tcp_frame_reader reader;
    steady::time_point heard{};  // accepted, or last bytes received; server thread and list_mutex_
    std::mutex smutex;  // one writer at a time; guards fd, out and dead
    std::string out;    // framed bytes the client has not taken yet
    bool dead = false;  // cut off: nothing more is queued
    explicit client_t(size_t limit) : reader(limit) {}
};

namespace {

constexpr int kIdleWaitMs = 1000;
constexpr int kAcceptPauseMs = 100;

}  // namespace

tcp_link::tcp_link(const tcp_link_config& config) : cfg_(config) {
    int p[2];
    // Both ends are non-blocking: wake() must not hang on a full pipe, and run() drains the other
    // end until read() finds nothing. If the pipe cannot be made, both numbers stay -1 and the
    // link works on the poll timeout alone.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_rd_ = p[0];
        wake_wr_ = p[1];
    }
}

tcp_link::~tcp_link() {
    stop();
    if (wake_rd_ >= 0) close(wake_rd_);
    if (wake_wr_ >= 0) close(wake_wr_);
}

// Text past 511 characters is cut. Some callers hold list_mutex_ or a client's smutex here, so the
// log callback must not call back into this link: the mutexes are not recursive.
void tcp_link::logf(const char* fmt, ...) const {
    if (!cfg_.log) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    cfg_.log(line);
}

void tcp_link::wake() {
    if (wake_wr_ < 0) return;
    const char b = 1;
    ssize_t n = write(wake_wr_, &b, 1);
    (void)n;  // a full pipe is already a wake-up
}

// A thread of an earlier run is joined first, even if it has already ended, because assigning to a
// joinable std::thread terminates the process. The socket is set up on the caller's thread so that
// a failed step can be returned.
int tcp_link::start(int port) {
    if (thread_.joinable()) stop();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    logf("server port :%d", port);
    int on = 1;
    const char* step = nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        step = "setsockopt";
    else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        step = "bind";
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        step = "fcntl";
    else if (listen(fd, 2) != 0)
        step = "listen";
    if (step) {
        perror(step);
        close(fd);
        return -1;
    }
    // Set before the thread exists: run() reads stop_ and listen_fd_ in its first pass.
    listen_fd_.store(fd);
    stop_.store(false);
    running_.store(true);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        running_.store(false);
        listen_fd_.store(-1);
        close(fd);
        logf("pthread_create tcp server failed!\n");
        return -1;
    }
    logf("pthread_create tcp server success!\n");
    return 0;
}

void tcp_link::request_stop() {
    stop_.store(true);
    wake();
}

void tcp_link::join() {
    // A thread cannot join itself, so a call from a callback on the server thread returns at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int tcp_link::client_count() const {
    std::lock_guard<std::mutex> g(list_mutex_);
    return static_cast<int>(clients_.size());
}

void tcp_link::show_clients(const char* name) const {
    std::lock_guard<std::mutex> g(list_mutex_);
    for (const auto& c : clients_) logf("[%s]socket fd:%d", name, c->fd);
}

// Takes ownership of fd: on true it belongs to a listed client, on false it has been closed.
bool tcp_link::add(int fd) {
    if (fd >= TCP_LINK_FD_LIMIT) {
        logf("tcp socket %d cannot be watched, closed", fd);
        close(fd);
        return false;
    }
    auto c = std::make_shared<client_t>(cfg_.frame_limit);
    c->fd = fd;
    c->heard = steady::now();
    socklen_t len = sizeof c->addr;
    getpeername(fd, reinterpret_cast<sockaddr*>(&c->addr), &len);
    std::shared_ptr<client_t> gives_way;
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        // The descriptors are the process's: a bound keeps enough of them for the broker. Silent
        // connections must not shut everyone else out, so the longest silent one makes room.
        if (static_cast<int>(clients_.size()) >= cfg_.max_clients) gives_way = longest_silent_locked();
        // Nobody gives way only when the list is empty, that is with max_clients 0 or less; the
        // newcomer is then refused.
        if (!gives_way && static_cast<int>(clients_.size()) >= cfg_.max_clients) {
            logf("tcp clients full (%d), closed %d", cfg_.max_clients, fd);
            close(fd);
            return false;
        }
        // With max_clients 4 and four clients the list holds five until the remove() below, which
        // has to wait for the lock to be released because remove() takes list_mutex_ itself.
        c->id = next_id_++;
        clients_.push_back(c);
    }
    if (gives_way) {
        logf("tcp clients full (%d), longest silent client %d gives way to %d", cfg_.max_clients, gives_way->fd, fd);
        remove(gives_way, "tcp_run_server");
    }
    return true;
}

// The caller holds list_mutex_, which guards heard. Equal times keep the entry listed first; an
// empty list gives null.
std::shared_ptr<tcp_link::client_t> tcp_link::longest_silent_locked() const {
    std::shared_ptr<client_t> oldest;
    for (const auto& c : clients_)
        if (!oldest || c->heard < oldest->heard) oldest = c;
    return oldest;
}

// A descriptor that add() refuses is already closed, so the caller must not close it again. The
// wake-up makes run() poll the new socket now instead of after its current wait.
int tcp_link::adopt(int fd) {
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!add(fd)) return -1;
    std::lock_guard<std::mutex> g(list_mutex_);
    int id = clients_.back()->id;
    wake();
    return id;
}

// Unlists the client first, so no new sender finds it, then closes it under smutex, so no send()
// is using the descriptor. The two locks are taken one after the other, never together. A second
// call finds fd -1 and closes nothing.
void tcp_link::remove(const std::shared_ptr<client_t>& c, const char* why) {
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (*it == c) {
                clients_.erase(it);
                break;
            }
    }
    std::lock_guard<std::mutex> g(c->smutex);
    if (why) logf("%s close tcp client %d\n", why, c->fd);
    c->dead = true;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->out.clear();
    c->reader.clear();
}

void tcp_link::accept_pending() {
    for (;;) {
        int lfd = listen_fd_.load();
        if (lfd < 0) return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: leave the backlog for a moment instead of spinning.
                logf("tcp accept: %s", strerror(errno));
                usleep(kAcceptPauseMs * 1000);
            }
            return;
        }
        tcp_set_nodelay(fd);
        logf("new_sock = %d\n", fd);
        if (add(fd)) show_clients("show_client");
    }
}

int tcp_link::queue(client_t& c, const std::string& framed) {
    std::lock_guard<std::mutex> g(c.smutex);
    if (c.dead || c.fd < 0) return -1;
    size_t done = 0;
    // Only with nothing queued: bytes sent past older queued ones would land in the middle of
    // another frame.
    if (c.out.empty()) {
        while (done < framed.size()) {
            ssize_t n = send(c.fd, framed.data() + done, framed.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            c.dead = true;
            // Shut down but not closed, as the server thread may be polling this descriptor. It
            // sees the hang-up, recv() ends the client, and remove() closes it.
            shutdown(c.fd, SHUT_RDWR);
            return -1;
        }
    }
    if (done == framed.size()) return 0;
    // With send_limit 1000 and 700 bytes waiting, 400 unsent bytes make 1100 and the client is cut
    // off; 300 would still be queued.
    if (c.out.size() + framed.size() - done > cfg_.send_limit) {
        // It does not read: cut it off rather than hold up everyone who sends to it.
        logf("tcp client %d does not read (%zu bytes waiting), shut down", c.fd, c.out.size());
        c.dead = true;
        c.out.clear();
        shutdown(c.fd, SHUT_RDWR);
        return -1;
    }
    c.out.append(framed, done, std::string::npos);
    // run() asks for POLLOUT only where output is queued, so it has to build its poll set anew.
    wake();
    return 0;
}

// Frames the text once and sends to a copy of the list, so list_mutex_ is free during the sends.
// One failing client does not stop the rest.
int tcp_link::send_all(const char* text, size_t len) {
    if (!text) return -1;
    const std::string framed = tcp_frame_encode(text, len);
    std::vector<std::shared_ptr<client_t>> all;
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        all = clients_;
    }
    int rc = 0;
    for (auto& c : all)
        if (queue(*c, framed) != 0) rc = -1;
    return rc;
}

int tcp_link::send_one(int client, const char* text, size_t len) {
    if (!text) return -1;
    std::shared_ptr<client_t> c;
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        for (auto& x : clients_)
            if (x->id == client) c = x;
    }
    if (!c) return -1;
    return queue(*c, tcp_frame_encode(text, len));
}

void tcp_link::flush(client_t& c) {
    std::lock_guard<std::mutex> g(c.smutex);
    while (!c.out.empty() && !c.dead && c.fd >= 0) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.dead = true;
        shutdown(c.fd, SHUT_RDWR);
    }
    if (c.out.empty()) std::string().swap(c.out);
}

// One recv() per client and pass, so a busy client cannot keep the others waiting. on_frame runs
// with no lock held, which lets the handler answer through send_one() or send_all().
void tcp_link::read_client(const std::shared_ptr<client_t>& c, char* buf, size_t size) {
    int fd;
    {
        std::lock_guard<std::mutex> g(c->smutex);
        fd = c->fd;
    }
    if (fd < 0) return;
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        remove(c, "tcp_run_server");
        return;
    }
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        c->heard = steady::now();
    }
    const size_t before = c->reader.kept();
    const int id = c->id;
    auto r = c->reader.feed(buf, static_cast<size_t>(n),
                            [&](const char* text, size_t len) { cfg_.on_frame(id, text, len); });
    if (r.overflow) logf("tcp frame too long,current:%d,recv:%d", static_cast<int>(before), static_cast<int>(n));
    if (cfg_.log_reads)
        logf("count:%d,length:%d,resDataLong:%d", r.frames, static_cast<int>(n), static_cast<int>(c->reader.kept()));
}

void tcp_link::run() {
    // Not zero-filled: only the pages a read reaches become resident.
    const size_t buf_size = cfg_.read_size > 0 ? cfg_.read_size : 1;
    std::unique_ptr<char[]> buf(new char[buf_size]);
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<client_t>> polled;
    for (;;) {
        if (stop_.load()) break;
        const int timeout = kIdleWaitMs;
        pfds.clear();
        polled.clear();
        pfds.push_back({wake_rd_, POLLIN, 0});
        pfds.push_back({listen_fd_.load(), POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(list_mutex_);
            polled = clients_;
        }
        // Each client gets an entry, even one just closed: poll() ignores a negative descriptor,
        // and polled[i] must stay at pfds[i + 2].
        for (auto& c : polled) {
            short ev = POLLIN;
            {
                std::lock_guard<std::mutex> g(c->smutex);
                // A socket with room counts as writable, so asking without queued output would
                // make poll() return at once, over and over.
                if (!c->out.empty() && !c->dead) ev |= POLLOUT;
                pfds.push_back({c->fd, ev, 0});
            }
        }
        int n = poll(pfds.data(), pfds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            usleep(10000);
            continue;
        }
        if (pfds[0].revents & POLLIN) {
            char drain[64];
            while (read(wake_rd_, drain, sizeof drain) > 0) {
            }
        }
        if (stop_.load()) break;
        for (size_t i = 0; i < polled.size(); ++i) {
            const short re = pfds[i + 2].revents;
            auto& c = polled[i];
            // Output goes first, since read_client() may remove the client. Hang-ups and errors go
            // there too, because recv() reports them.
            if (re & POLLOUT) flush(*c);
            if (re & (POLLIN | POLLHUP | POLLERR)) read_client(c, buf.get(), buf_size);
        }
        // After the departures of this pass: a place just freed goes to whoever waits for it.
        if (pfds[1].revents & POLLIN) accept_pending();
    }
    std::vector<std::shared_ptr<client_t>> all;
    {
        std::lock_guard<std::mutex> g(list_mutex_);
        all = clients_;
    }
    for (auto& c : all) remove(c, nullptr);
    int lfd = listen_fd_.exchange(-1);
    logf("[%s]tcp server fd:%d end!", "tcp_run_server", lfd);
    if (lfd >= 0) close(lfd);
    // Cleared before on_end(), so the callback already sees running() false.
    running_.store(false);
    if (cfg_.on_end) cfg_.on_end();
}

// ---- port table ----

bool tcp_port_valid(double port) { return std::isfinite(port) && port >= 1 && port <= 65535 && port == std::floor(port); }

// Column 1 is the port, and with several rows the last one read wins. The range is checked on the
// long long, before the cast to int.
int tcp_port_db_load(sqlite3** db, const char* path, int fallback) {
    if (db_open_once(db, path, "tcp_db_init") != 0) return fallback;
    char* err = nullptr;
    int rc = sqlite3_exec(*db, "create table if not exists tb_port(portIndex int,port int);", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) printf("[%s][%d]---sqlite3_exec failed:%d\n", "tcp_db_init", __LINE__, rc);
    sqlite3_free(err);
    sql_stmt st(*db, "select * from tb_port;");
    if (!st) {
        fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(*db));
        return fallback;
    }
    long long port = -1;
    bool any = false;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        port = sql_column_int(st.s, 1);
        any = true;
    }
    if (!any || port < 1 || port > 65535) return fallback;
    return static_cast<int>(port);
}

// The number is not range-checked here; one outside 1-65535 would be stored, and
// tcp_port_db_load() would then return its fallback.
int tcp_port_db_store(sqlite3* db, int port) {
    if (!db) return -1;
    // The old row goes only with the new one: a failed insert keeps the port there is.
    db_change change(db);
    if (exec_bound(db, "insert_port_db", __LINE__, "delete from tb_port where portIndex = 0;", {}) != SQLITE_OK ||
        exec_bound(db, "insert_port_db", __LINE__, "insert into tb_port values (0, ?);", {port}) != SQLITE_OK)
        change.fail();
    return change.commit() == SQLITE_OK ? 0 : -1;
}
