// HTTP database and log server (see http_server.h).
#include "http/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "http/http_archive.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"
#include "platform/test_knobs.h"

namespace {

using steady = std::chrono::steady_clock;

// Handed to libmicrohttpd as its own connection timeout. The pace rules below work beside it: they
// also catch a client that sends a byte now and then, which would keep an idle timer from running
// out.
constexpr unsigned kIdleSeconds = 30;                 // no byte for this long drops the client
// The request line and header must be in within this (counted only while the server has read
// everything the client sent: a server busy elsewhere never makes a client late).
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
// A client the server waits on must move at least this many bytes a second, measured over each
// window in what the kernel actually received from it or had acknowledged by it.
constexpr uint64_t kMinBytesPerSecond = 8192;
constexpr auto kRateWindow = std::chrono::seconds(4);
constexpr auto kWatchStep = std::chrono::milliseconds(500);
constexpr int kInputBacklog = 65536;  // unread input past this: the server, not the client, is behind
constexpr unsigned kConnections = 8;  // served side by side; one transfer at a time among them
constexpr unsigned kPerPeer = 3;      // one address cannot take every place
constexpr const char* kRetryAfter = "5";
constexpr size_t kHeaderLimit = 65536;                // request line and header lines together
constexpr uint64_t kReserve = 1 << 20;                // free space a restore leaves on each disk
constexpr auto kTokenLife = std::chrono::minutes(10);
constexpr size_t kTokens = 16;

// http_server_start copies the caller's struct here before it starts the watcher and the server
// thread, which is why both read it without a lock. Several of its callbacks may be null and are
// tested before use.
http_program_t prog;
// Not null means the server runs. Read and written under start_mu, so that a start and a stop from
// different threads cannot overlap.
MHD_Daemon* daemon_ = nullptr;
std::string sending;  // the file being answered (the server thread's own)
std::mutex start_mu;

// Does nothing without a log callback. A longer text is cut to 511 characters. It is called from
// the server thread and from the watcher, in cut() with client_mu held, so the callback must not
// call http_server_start or http_server_stop.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    if (!prog.log) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    prog.log(line);
}

// ---- tokens ----------------------------------------------------------------------------------

struct token_t {
    // The 16 random bytes as 32 hex digits and the closing zero. An empty string marks a free
    // place in the table.
    char hex[33] = {};
    http_token_kind_e kind = HTTP_TOKEN_DATABASE;
    steady::time_point until{};
};
// Guards the table: tokens are issued by whichever thread calls http_issue_token and used up on
// the server thread.
std::mutex token_mu;
token_t tokens[kTokens];

// ---- the pace of each client ------------------------------------------------------------------

// Each connection's socket, duplicated so that shutting it down never reaches a reused number.
struct client_t {
    int fd = -1;
    steady::time_point since;  // accepted
    // Until this is set only the header deadline applies; afterwards only the pace rule does.
    bool header_done = false;
    uint64_t body_left = 0;    // declared body bytes not received yet
    // The current window: when it began, the bytes moved then and what the client owed then.
    steady::time_point window{};
    uint64_t moved_then = 0;
    uint64_t owed_then = 0;
};
// Guards clients and watch_run, which the server thread and the watcher share. client_cv is
// notified after changes to them, so the watcher can sleep without a time limit while there is no
// socket to look at.
std::mutex client_mu;
std::condition_variable client_cv;
// Keyed by the MHD_Connection pointer. An entry lives from the start notice to the close notice of
// its connection; an fd of -1 in between means the client was cut or its socket could not be
// duplicated, and the watcher passes over it.
std::map<void*, client_t> clients;
bool watch_run = false;
std::thread watcher;
// Set by gate() and cleared by request_completed() when that same connection ends its request. It
// needs no lock because the daemon runs its callbacks on one internal thread.
void* transfer = nullptr;  // the connection whose transfer runs (server thread only)

// Reset, not closed in order: what waits for a client that does not read is thrown away at once.
void cut(client_t& c, const char* why) {
    note("http client dropped: %s", why);
    // Linger on with zero seconds makes the close a reset. The option and the shutdown act on the
    // socket itself, not on this descriptor, so they also reach the descriptor libmicrohttpd
    // holds, which it closes on its own.
    linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    // The entry stays in the map until the close notice. The -1 keeps notify_connection from
    // closing this number a second time, when it may already belong to another file.
    c.fd = -1;
}

// Bytes the kernel received from the peer plus bytes the peer acknowledged; false when unknown.
bool moved_bytes(int fd, uint64_t* moved) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    // The kernel reports how much of the struct it filled in. A kernel that does not know
    // tcpi_bytes_received returns a shorter length, and the field would then hold just the zero
    // from the initialiser. tcpi_bytes_acked lies before it, so one check covers both.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return false;
    *moved = ti.tcpi_bytes_acked + ti.tcpi_bytes_received;
    return true;
}

// One look at a client (client_mu held): what it owes the server right now, and a cut when it
// moved too little over a whole window in which it owed all the while.
void check_client(client_t& c, steady::time_point now) {
    int unread = 0, unsent = 0;
    // If the queue cannot be read it counts as empty, so the header deadline still applies.
    if (::ioctl(c.fd, SIOCINQ, &unread) != 0) unread = 0;
    if (!c.header_done) {
        // Unread input means that the server has not caught up yet, so the client is not blamed.
        // The test is repeated at the next look, half a second later at most while a socket is
        // watched.
        if (now - c.since >= kHeaderDeadline && unread == 0) cut(c, "header too slow");
        return;
    }
    uint64_t moved = 0;
    // Without both figures there is nothing to judge by, and the client is left to the idle
    // timeout of the daemon.
    if (::ioctl(c.fd, SIOCOUTQ, &unsent) != 0 || !moved_bytes(c.fd, &moved)) return;
    // The answer waits in the socket for the client to take it; a body is owed while the server
    // keeps up with reading it.
    uint64_t owed = static_cast<uint64_t>(std::max(unsent, 0));
    // With 65536 or more bytes waiting unread, the kernel may have stopped taking more because the
    // server is slow, so the rest of the body is not held against the client.
    if (unread < kInputBacklog) owed += c.body_left;
    // A client that owes nothing closes its window. Time spent waiting for the server therefore
    // never counts, and the next debt starts a fresh measurement.
    if (owed == 0) {
        c.window = steady::time_point{};
        return;
    }
    // The zero time point stands for no open window. The first look with a debt just records the
    // starting figures.
    if (c.window == steady::time_point{}) {
        c.window = now;
        c.moved_then = moved;
        c.owed_then = owed;
        return;
    }
    if (now - c.window < kRateWindow) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.window).count();
    // The client need not move more than it owed when the window began. After exactly 4000 ms the
    // rate asks for 8192 * 4000 / 1000 = 32768 bytes; a client that owed 1000 bytes then has to
    // move just 1000.
    const uint64_t need = std::min<uint64_t>(c.owed_then, kMinBytesPerSecond * static_cast<uint64_t>(ms) / 1000);
    if (moved - c.moved_then < need) {
        cut(c, "too slow");
        return;
    }
    // The window was passed, so the next one starts here with the current figures. Windows follow
    // one another and do not overlap: a fast start earns no credit for a later stall.
    c.window = now;
    c.moved_then = moved;
    c.owed_then = owed;
}

// Body of the watcher thread. The lock is held except while waiting, so a client cannot be removed
// from the map in the middle of a look. To end the thread, clear watch_run under client_mu,
// notify, then join.
void watch_clients() {
    std::unique_lock<std::mutex> lk(client_mu);
    while (watch_run) {
        bool any = false;
        const steady::time_point now = steady::now();
        for (auto& [key, c] : clients) {
            if (c.fd >= 0) check_client(c, now);
            // Evaluated after check_client, because a cut sets fd to -1. When the last watched
            // client was cut the thread goes back to the unlimited wait.
            any = any || c.fd >= 0;
        }
        // With no socket to watch the thread sleeps until notify_connection, header_done or a stop
        // wakes it, so an idle server costs no periodic wake-ups.
        if (!any) client_cv.wait(lk);
        else client_cv.wait_for(lk, kWatchStep);
    }
}

// Called by libmicrohttpd when a connection begins and when it ends. It keeps the clients map in
// step with the live connections and wakes the watcher.
void notify_connection(void*, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode toe) {
    std::lock_guard<std::mutex> lk(client_mu);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        client_t cl;
        if (info) tcp_set_nodelay(info->connect_fd);
        // If the duplicate cannot be made the client is still served, but without the header
        // deadline and the pace rule.
        cl.fd = info ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
        cl.since = steady::now();
        *socket_context = c;
        clients[c] = cl;
    } else {
        // The key was stored in the socket context at the start, so the entry is found by the same
        // pointer it was filed under.
        auto it = clients.find(*socket_context);
        if (it != clients.end()) {
            // The duplicate must go as well: the TCP connection stays open as long as one
            // descriptor refers to it.
            if (it->second.fd >= 0) ::close(it->second.fd);
            clients.erase(it);
        }
    }
    client_cv.notify_all();
}

// The header is in; body is the declared body still to come.
void header_done(MHD_Connection* c, uint64_t body) {
    std::lock_guard<std::mutex> lk(client_mu);
    auto it = clients.find(c);
    if (it == clients.end()) return;
    it->second.header_done = true;
    it->second.body_left = body;
    client_cv.notify_all();
}

// ---- answers ---------------------------------------------------------------------------------

MHD_Result queue(MHD_Connection* c, int status, MHD_Response* r) {
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Connection", "close");
    MHD_Result q = MHD_queue_response(c, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return q;
}

// The text is copied into the response, because callers pass temporaries that are gone before the
// server thread sends it.
MHD_Result answer_json(MHD_Connection* c, int status, const std::string& json) {
    MHD_Response* r =
        MHD_create_response_from_buffer(json.size(), const_cast<char*>(json.data()), MHD_RESPMEM_MUST_COPY);
    if (r) MHD_add_response_header(r, "Content-Type", "application/json");
    return queue(c, status, r);
}

std::string json_text(const std::string& s) {
    std::string o = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", ch);
            o += u;
        } else {
            o += static_cast<char>(ch);
        }
    }
    return o + "\"";
}

MHD_Result answer_error(MHD_Connection* c, int status, const std::string& error) {
    return answer_json(c, status, "{\"ack\":false,\"error\":" + json_text(error) + "}");
}

MHD_Result answer(MHD_Connection* c, const http_answer_t& a) { return answer_json(c, a.status, a.json); }

// Another transfer runs: the client is told at once when to come back.
MHD_Result answer_busy(MHD_Connection* c) {
    const std::string json = "{\"ack\":false,\"error\":\"busy\"}";
    MHD_Response* r =
        MHD_create_response_from_buffer(json.size(), const_cast<char*>(json.data()), MHD_RESPMEM_MUST_COPY);
    if (r) {
        MHD_add_response_header(r, "Content-Type", "application/json");
        MHD_add_response_header(r, "Retry-After", kRetryAfter);
    }
    return queue(c, 503, r);
}

const char* content_type(const std::string& name) {
    auto ends = [&](const char* s) {
        const size_t n = std::strlen(s);
        return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
    };
    if (ends(".tar")) return "application/x-tar";
    if (ends(".csv")) return "text/csv";
    return "application/octet-stream";
}

// The name goes between double quotes in the header without escaping, so it must hold no quote and
// no control character. The routes check names taken from the URL with header_safe or plain_name.
void file_headers(MHD_Response* r, const std::string& name) {
    MHD_add_response_header(r, "Content-Type", content_type(name));
    const std::string disposition = "attachment; filename=\"" + name + "\"";
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    if (prog.no_store) MHD_add_response_header(r, "Cache-Control", "no-store");
}

// Sends the open file fd (taken over) of size bytes under name.
MHD_Result answer_file(MHD_Connection* c, int fd, uint64_t size, const std::string& name) {
    // From here the response owns fd and closes it when it is destroyed. If no response could be
    // made, fd is still ours and is closed below.
    MHD_Response* r = MHD_create_response_from_fd64(size, fd);
    if (!r) {
        ::close(fd);
        return MHD_NO;
    }
    file_headers(r, name);
    sending = name;
    return queue(c, 200, r);
}

// ---- names -----------------------------------------------------------------------------------

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool ends(const std::string& s, const char* p) {
    const size_t n = std::strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// A name that may travel in a header: no control character and no double quote.
bool header_safe(const std::string& n) {
    for (unsigned char ch : n)
        if (ch < 0x20 || ch == 0x7f || ch == '"') return false;
    return true;
}

// Accepts a single path component: no separator and no leading dot, which also rules out "." and
// "..". min_len must be at least 1, since the length test is what protects n[0].
bool plain_name(const std::string& n, size_t min_len) {
    return n.size() >= min_len && n[0] != '.' && n.find_first_of("/\\") == std::string::npos && header_safe(n);
}

// ---- the log archive -------------------------------------------------------------------------

struct log_stream_t {
    std::vector<http_log_member_t> members;
    uint64_t total = 0;
    size_t index = 0;
    uint64_t at = 0;  // offset inside the current member's blocks
    ~log_stream_t() {
        for (auto& m : members)
            if (m.fd >= 0) ::close(m.fd);
    }
};

// Length of one member in the stream: header block, content, and zeros up to the next full block.
// With the 512-byte blocks of tar, a file of 1000 bytes takes 512 + 1000 + 24 = 1536.
uint64_t member_bytes(const http_log_member_t& m) { return kTarBlock + m.size + tar_padding(m.size); }

// Produces the tar stream on demand. Each turn of the loop fills in as much as fits of the current
// part: header, content, padding, then the next member, and after the last one the closing zero
// blocks. The position argument is ignored, as the stream is produced strictly in order and its
// place is kept in s.
ssize_t log_read(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<log_stream_t*>(cls);
    size_t filled = 0;
    while (filled < max) {
        if (s->index >= s->members.size()) {
            // The two zero blocks at the end.
            const uint64_t left = 2 * kTarBlock - s->at;
            if (left == 0) break;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, max - filled));
            std::memset(buf + filled, 0, n);
            filled += n;
            s->at += n;
            continue;
        }
        http_log_member_t& m = s->members[s->index];
        if (s->at < kTarBlock) {
            // The header is built anew when a small buffer splits it over two calls. That works
            // because the fields of the member do not change in between, so both halves come from
            // the same block.
            uint8_t h[kTarBlock];
            if (!tar_header(h, m.name, m.mode, m.size, m.mtime, m.type)) return MHD_CONTENT_READER_END_WITH_ERROR;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kTarBlock - s->at, max - filled));
            std::memcpy(buf + filled, h + s->at, n);
            filled += n;
            s->at += n;
        } else if (s->at < kTarBlock + m.size) {
            const uint64_t off = s->at - kTarBlock;
            // Reads no further than the size noted when the member was listed. A log that has
            // grown since then is sent up to that size, because the header and the total length
            // are already fixed.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(m.size - off, max - filled));
            ssize_t r = ::pread(m.fd, buf + filled, want, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                note("[LOG_EXPORT][FAILED] stage:send errno:%d", errno);
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            // A file that shrank while it is sent is filled up with zero bytes.
            if (r == 0) {
                std::memset(buf + filled, 0, want);
                r = static_cast<ssize_t>(want);
            }
            filled += static_cast<size_t>(r);
            s->at += static_cast<uint64_t>(r);
        } else if (s->at < member_bytes(m)) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(member_bytes(m) - s->at, max - filled));
            std::memset(buf + filled, 0, n);
            filled += n;
            s->at += n;
        } else {
            // Closing a finished file at once gives descriptors back during a long download. The
            // -1 keeps the destructor from closing it again.
            if (m.fd >= 0) ::close(m.fd);
            m.fd = -1;
            ++s->index;
            s->at = 0;
        }
    }
    // The end is reported by a call that added nothing; a last, partly filled buffer is delivered
    // first.
    if (filled == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(filled);
}

void log_free(void* cls) { delete static_cast<log_stream_t*>(cls); }

// The members of a whole folder: the folder as name + "/", then its entries; links and other
// kinds are skipped and no symbolic link is followed.
bool walk_log_dir(const std::string& host, const std::string& name, std::vector<http_log_member_t>& out) {
    // Opening and then asking the descriptor makes sure that the details belong to the folder
    // being read. O_NOFOLLOW refuses a folder whose last path component is a symbolic link.
    unique_fd dfd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dfd || ::fstat(dfd.get(), &st) != 0) return false;
    http_log_member_t dir;
    dir.name = name + "/";
    dir.type = '5';
    dir.mode = st.st_mode & 07777;
    dir.mtime = st.st_mtime;
    out.push_back(dir);
    // The directory stream takes over the descriptor and closedir closes it, hence the release.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd.release()), ::closedir);
    if (!d) return false;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) continue;
        const std::string path = host + "/" + n;
        struct stat es {};
        if (::lstat(path.c_str(), &es) != 0) continue;
        if (S_ISDIR(es.st_mode)) {
            // On false the members gathered so far stay in out with their files open; send_log
            // closes them by dropping its log_stream_t.
            if (!walk_log_dir(path, name + "/" + n, out)) return false;
        } else if (S_ISREG(es.st_mode)) {
            http_log_member_t m;
            m.name = name + "/" + n;
            // The entry may have been exchanged since the lstat. O_NOFOLLOW refuses a link,
            // O_NONBLOCK keeps the open from hanging on a FIFO, and the fstat below checks again
            // that it is a regular file. A file that fails is left out and does not spoil the
            // archive.
            m.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat fs {};
            if (m.fd < 0 || ::fstat(m.fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
                if (m.fd >= 0) ::close(m.fd);
                continue;
            }
            m.mode = fs.st_mode & 07777;
            m.mtime = fs.st_mtime;
            // This size is final for the download: the tar header, the total and log_read all use
            // it, whatever happens to the file afterwards.
            m.size = static_cast<uint64_t>(fs.st_size);
            out.push_back(m);
        }
    }
    return true;
}

// Collects the members, either from the program's own callback or by walking the log folder, then
// adds up the exact stream length and hands the state to libmicrohttpd. All files are open before
// the first byte is sent.
MHD_Result send_log(MHD_Connection* c, const std::string& name) {
    auto s = std::make_unique<log_stream_t>();
    http_answer_t refusal;
    if (prog.log_members) {
        if (!prog.log_members(s->members, refusal)) return answer(c, refusal);
    } else if (!walk_log_dir(plat_path(prog.log_dir ? prog.log_dir : "/log"), "log", s->members)) {
        return answer_error(c, 500, "create log tar failed");
    }
    uint8_t h[kTarBlock];
    int files = 0;
    // Starts with the two closing blocks. The sum is announced as the length of the answer, so it
    // must match what log_read produces to the byte.
    s->total = 2 * kTarBlock;
    for (const auto& m : s->members) {
        // A trial run: a member whose header cannot be built is answered with a 500 here, while
        // that is still possible. Once the stream has begun, log_read can only break off.
        if (!tar_header(h, m.name, m.mode, m.size, m.mtime, m.type)) return answer_error(c, 500, "create log tar failed");
        s->total += member_bytes(m);
        if (m.type == '0') ++files;
    }
    note("[%s]download log:%s count:%d", __func__, name.c_str(), files);
    const uint64_t total = s->total;
    MHD_Response* r = MHD_create_response_from_callback(total, 8192, log_read, s.get(), log_free);
    if (!r) return MHD_NO;
    // The response now owns the state and frees it through log_free. Releasing it earlier would
    // leak it when no response could be made.
    s.release();
    file_headers(r, name);
    sending = name;
    return queue(c, 200, r);
}

// ---- the database archive and files ------------------------------------------------------------

MHD_Result send_archive(MHD_Connection* c, const std::string& name) {
    if (prog.sync_identity && prog.sync_identity() != 0) return answer_error(c, 500, "sync gateway infor failed");
    std::string work = plat_path("/tmp/dali_db_tar_XXXXXX");
    // mkdtemp replaces the six X in place, so work holds the real folder name afterwards.
    if (!::mkdtemp(work.data())) return answer_error(c, 500, "create tar failed");
    const std::string out = work + "/archive.tar";
    const int count = archive_write_databases(plat_path(prog.db_dir), out, work);
    int fd = count > 0 ? ::open(out.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // The folder can go before the sending starts: an open file keeps its content on Linux until
    // the last descriptor is closed. Nothing is left behind, even if the client breaks off.
    archive_remove_tree(work);
    if (fd < 0) return answer_error(c, 500, "create tar failed");
    struct stat st {};
    ::fstat(fd, &st);
    note("[%s]download db count:%d", __func__, count);
    return answer_file(c, fd, static_cast<uint64_t>(st.st_size), name);
}

MHD_Result send_db_file(MHD_Connection* c, const std::string& name) {
    const std::string path = plat_path(std::string(prog.db_dir) + "/" + name);
    // The callers have checked that name is a single path component. O_NOFOLLOW also refuses a
    // database name that is a symbolic link, and the fstat below refuses anything but a regular
    // file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return answer_error(c, 500, errno == ENOENT ? "file not found" : "open file failed");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return answer_error(c, 500, "open file failed");
    }
    return answer_file(c, fd, static_cast<uint64_t>(st.st_size), name);
}

// ---- the restore -----------------------------------------------------------------------------

struct upload_t {
    std::string work;  // private folder of the body and the extracted databases
    unique_fd body;
    uint64_t expected = 0;
    uint64_t got = 0;
    bool write_failed = false;
    bool restored = false;  // swapped in and answered: the process ends once the answer is out
    ~upload_t() {
        body.reset();
        if (!work.empty()) archive_remove_tree(work);
    }
};

// Runs once the body is complete. Everything that can refuse the upload happens in the private
// folder first: completeness, extraction, gateway type, soundness of each database. The live
// databases are exchanged only in the last step.
MHD_Result restore(MHD_Connection* c, upload_t& u) {
    // The body was written through this same descriptor, which now stands at the end, so it is
    // wound back before the archive is read.
    if (u.write_failed || u.got != u.expected || ::lseek(u.body.get(), 0, SEEK_SET) != 0)
        return answer_error(c, 400, "send file invalid: open tar failed");
    const std::string dbs = u.work + "/db";
    if (::mkdir(dbs.c_str(), 0700) != 0) return answer_error(c, 400, "create temp directory failed");
    archive_read_rules_t rules;
    rules.kept = prog.kept_databases;
    rules.max_member = prog.max_body;
    rules.reserve = kReserve;
    archive_read_result_t res;
    if (archive_read_upload(u.body.get(), dbs, rules, res) != 0) {
        note("[%s]%s", __func__, res.error.c_str());
        return answer_error(c, 400, res.error);
    }
    u.body.reset();
    plat_test_pause_at("extracted");
    bool have_gw = false;
    // gateway.db is required: the type compared below is read from it. An archive without it ends
    // up with an empty type and is refused.
    for (const auto& n : res.databases) have_gw = have_gw || n == "gateway.db";
    const std::string type = have_gw ? archive_gateway_type(dbs + "/gateway.db") : "";
    if (type.empty()) return answer_error(c, 400, "send file invalid: gateway type missing");
    const std::string own = prog.own_type ? prog.own_type() : "";
    if (type != own) {
        note("[%s]current type:%s import type:%s", __func__, own.c_str(), type.c_str());
        return answer_json(c, 400,
                           "{\"ack\":false,\"error\":\"gateway type mismatch\",\"currentGatewayType\":" +
                               json_text(own) + ",\"uploadGatewayType\":" + json_text(type) + "}");
    }
    // A member that is no whole database would be refused only after it had replaced one.
    for (const auto& n : res.databases)
        if (!archive_database_sound(dbs + "/" + n)) {
            note("[%s]%s is no sound database", __func__, n.c_str());
            return answer_error(c, 400, "send file invalid: read db failed");
        }
    // The archive may come from another gateway of this type: this one keeps its identity. Written
    // before the swap: nothing writes to a new file by its name before the process ends.
    archive_staged_t staged;
    // The three steps run from left to right and stop at the first failure, so the swap is reached
    // only when the identity was stamped, if there is a callback for it, and the files were
    // staged.
    if ((prog.stamp_identity && prog.stamp_identity((dbs + "/gateway.db").c_str()) != 0) ||
        archive_stage_databases(dbs, res.databases, plat_path(prog.db_dir), kReserve, staged) != 0 ||
        archive_swap_databases(staged) != 0) {
        note("[%s]restore db failed", __func__);
        return answer_error(c, 400, "restore db failed");
    }
    // Set before the answer is queued, so that request_completed ends the process even if the
    // answer cannot be delivered.
    u.restored = true;
    note("[%s]restore db count:%d", __func__, static_cast<int>(res.databases.size()));
    // The program's open handles now write to the replaced files: the answer is short, and the
    // process ends as soon as it is out.
    return answer_json(c, 200, "{\"ack\":true,\"restoreCount\":" + std::to_string(res.databases.size()) + "}");
}

// Checks an upload before its body is read; a refusal is queued at once.
MHD_Result begin_upload(MHD_Connection* c, void** state) {
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = length ? std::strtoull(length, &end, 10) : 0;
    // The length must be a plain decimal number up to the end of the text. A body without a
    // declared length is refused too, since the limits below and the completeness check in restore
    // depend on it.
    if (!length || errno != 0 || end == length || *end != 0 || n == 0) return answer_error(c, 400, "empty body");
    if (n > prog.max_body) return answer_error(c, 413, "payload too large");
    const long long free_tmp = archive_free_bytes(plat_path("/tmp"));
    // The body and the databases extracted from it lie in /tmp together, hence twice the length. A
    // body of 10 MiB needs 20 MiB plus the reserve of 1 MiB. A negative result of the query skips
    // the check.
    if (free_tmp >= 0 && static_cast<unsigned long long>(free_tmp) < 2 * n + kReserve)
        return answer_error(c, 507, "insufficient storage");
    auto u = std::make_unique<upload_t>();
    u->work = plat_path("/tmp/dali_db_tar_upload_XXXXXX");
    if (!::mkdtemp(u->work.data())) {
        // Cleared so that the destructor does not try to remove a folder that was not created.
        u->work.clear();
        return answer_error(c, 400, "create temp directory failed");
    }
    u->body.reset(::open((u->work + "/upload.tar").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!u->body) return answer_error(c, 400, "send file invalid: open tar failed");
    u->expected = n;
    header_done(c, n);
    *state = u.release();
    return MHD_YES;
}

// ---- routing ---------------------------------------------------------------------------------

// What a request holds between the calls of the access handler.
struct request_t {
    std::unique_ptr<upload_t> upload;
};

// A good token is used up by this call, so ask once per request and only when nothing else can
// still refuse it cheaply.
bool token_ok(MHD_Connection* c, http_token_kind_e kind) {
    const char* t = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    return t && http_use_token(t, kind);
}

// The gate of every transfer: busy while another runs (the token is not used up then),
// forbidden without a good token; open takes the transfer place for c.
enum gate_e { GATE_OPEN, GATE_BUSY, GATE_FORBIDDEN };
gate_e gate(MHD_Connection* c, http_token_kind_e kind) {
    // Tested before the token, so a client told to come back later can use the same URL again.
    if (transfer && transfer != c) return GATE_BUSY;
    if (!token_ok(c, kind)) return GATE_FORBIDDEN;
    transfer = c;
    return GATE_OPEN;
}

MHD_Result refuse(MHD_Connection* c, gate_e g) {
    return g == GATE_BUSY ? answer_busy(c) : answer_error(c, 403, "forbidden");
}

// Answers every GET on the first call of the access handler. Names are checked before gate(), so a
// request with a bad name does not cost its token.
MHD_Result route_get(MHD_Connection* c, const std::string& url) {
    if (url == "/")
        return answer_json(c, 200,
                           "{\"ack\":true,\"download\":\"GET /GatewayDb/download\",\"upload\":\"POST "
                           "/GatewayDb/upload\",\"log\":\"GET /log\"}");
    if (url == "/GatewayDb/download" || starts(url, "/GatewayDb/download/")) {
        // "/GatewayDb/download/" has 20 characters, so what follows it is the name. An unsuitable
        // name is not refused but replaced by the program's own, as it only labels the download.
        std::string name = url.size() > 20 ? http_url_decode(url.substr(20)) : "";
        if (!plain_name(name, 4) || !ends(name, ".tar")) name = prog.archive_name ? prog.archive_name() : "";
        if (gate_e g = gate(c, HTTP_TOKEN_DATABASE); g != GATE_OPEN) return refuse(c, g);
        return send_archive(c, name);
    }
    if (prog.serve_files && starts(url, "/GatewayDb/")) {
        // Taken as it came, without decoding: an escaped slash such as %2F remains three ordinary
        // characters and cannot become a separator.
        const std::string name = url.substr(11);
        const bool db = ends(name, ".db") && plain_name(name, 3);
        const bool csv = ends(name, ".csv") && plain_name(name, 4);
        if (!db && !csv) return answer_error(c, 403, "forbidden");
        if (gate_e g = gate(c, HTTP_TOKEN_DATABASE); g != GATE_OPEN) return refuse(c, g);
        return send_db_file(c, name);
    }
    if (url == "/log" || starts(url, "/log/")) {
        std::string name = url.size() > 5 ? http_url_decode(url.substr(5)) : "";
        http_answer_t refusal;
        if (name.empty()) {
            name = prog.log_name ? prog.log_name() : "";
            if (name.empty() || (prog.log_name_ok && !prog.log_name_ok(name, refusal)))
                return answer(c, prog.log_name_failed);
        } else if (!header_safe(name) || (prog.log_name_ok && !prog.log_name_ok(name, refusal))) {
            // The callback may have filled in its own answer; this one stands in when it did not
            // or when header_safe refused the name.
            if (refusal.json.empty()) refusal = {403, "{\"ack\":false,\"error\":\"forbidden\"}"};
            return answer(c, refusal);
        }
        if (gate_e g = gate(c, HTTP_TOKEN_LOG); g != GATE_OPEN) return refuse(c, g);
        return send_log(c, name);
    }
    return answer_error(c, 404, "not found");
}

// libmicrohttpd calls this several times per request: first with the header alone, then with
// pieces of the body, and finally with no data once the body is complete. *con_cls, null at the
// first call, carries the request_t between them.
MHD_Result access_handler(void*, MHD_Connection* c, const char* url_c, const char* method, const char*,
                          const char* data, size_t* data_size, void** con_cls) {
    const std::string url = url_c ? url_c : "";
    auto* rq = static_cast<request_t*>(*con_cls);
    if (!rq) {
        rq = new request_t;
        *con_cls = rq;
        header_done(c, 0);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) return route_get(c, url);
        if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0 &&
            (url == "/GatewayDb/upload" || starts(url, "/GatewayDb/upload/"))) {
            // The token is spent here, even if begin_upload then refuses the body; another attempt
            // needs a new one.
            if (gate_e g = gate(c, HTTP_TOKEN_UPLOAD); g != GATE_OPEN) return refuse(c, g);
            void* u = nullptr;
            MHD_Result r = begin_upload(c, &u);
            rq->upload.reset(static_cast<upload_t*>(u));
            return r;
        }
        return answer_error(c, 404, "not found");
    }
    // No upload is held, so the answer was settled in the first call and there is nothing to
    // collect.
    if (!rq->upload) return MHD_YES;
    upload_t& u = *rq->upload;
    if (*data_size > 0) {
        size_t n = *data_size;
        // More bytes than declared spoil the upload. Further data is still taken in but no longer
        // written, and restore() then answers with an error.
        if (u.got + n > u.expected) u.write_failed = true;
        const char* p = data;
        while (!u.write_failed && n > 0) {
            // write may take only part of the data, so the loop goes on with the rest.
            ssize_t w = ::write(u.body.get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                u.write_failed = true;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        const bool first = u.got == 0;
        u.got += *data_size;
        *data_size = 0;
        // Tells the watcher how much is still owed. The comparison keeps the unsigned difference
        // from wrapping when more came than was declared.
        header_done(c, u.got < u.expected ? u.expected - u.got : 0);
        if (first) plat_test_pause_at("body");
        return MHD_YES;
    }
    return restore(c, u);
}

// Called at the end of a request, whether it succeeded or not, so the transfer place is freed and
// the request state deleted on every path.
void request_completed(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode toe) {
    if (transfer == c) transfer = nullptr;
    if (!sending.empty()) {
        if (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK) note("[%s]send %s complete", __func__, sending.c_str());
        else note("[%s]send %s failed or client closed", __func__, sending.c_str());
        sending.clear();
    }
    auto* rq = static_cast<request_t*>(*con_cls);
    *con_cls = nullptr;
    // Noted before the delete, which destroys the upload and removes its temporary folder. That
    // has to happen before end_process, after which no destructor may get to run.
    const bool restored = rq && rq->upload && rq->upload->restored;
    delete rq;
    if (!restored) return;
    // The databases were replaced under the running program: it ends whether or not the client
    // took the answer.
    note("[%s]restore db success, exit for service restart", __func__);
    ::sync();
    plat_test_pause_at("ending");
    if (prog.end_process) prog.end_process(0);
}

// Paths reach the router as they came: the names are decoded where the routes say so.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

// Returns an empty string on failure and, if why is given, the reason. The token works once, for
// its own kind, within ten minutes.
std::string http_issue_token(http_token_kind_e kind, const char** why) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        if (why) *why = "no random bytes";
        return "";
    }
    token_t t;
    // Each step writes two digits and a zero, which the next step overwrites. The last one starts
    // at index 30 and puts the zero at index 32, the end of the array.
    for (size_t i = 0; i < sizeof raw; ++i) std::snprintf(t.hex + 2 * i, 3, "%02x", raw[i]);
    t.kind = kind;
    const steady::time_point now = steady::now();
    t.until = now + kTokenLife;
    std::lock_guard<std::mutex> lk(token_mu);
    // Only a free, used or expired place: a URL handed out must work for its whole life.
    for (token_t& s : tokens) {
        if (!s.hex[0] || s.until <= now) {
            s = t;
            return t.hex;
        }
    }
    if (why) *why = HTTP_TOKENS_FULL;
    return "";
}

bool http_use_token(const std::string& token, http_token_kind_e kind) {
    // The length is checked first because the comparison below reads exactly 32 bytes.
    if (token.size() != 32) return false;
    std::lock_guard<std::mutex> lk(token_mu);
    const steady::time_point now = steady::now();
    for (token_t& s : tokens) {
        if (!s.hex[0] || s.kind != kind || s.until <= now) continue;
        // CRYPTO_memcmp takes the same time wherever the first difference lies, so the answer time
        // does not tell how much of a guess was right.
        if (CRYPTO_memcmp(s.hex, token.data(), 32) == 0) {
            // Emptied under the same lock as the comparison, so two requests with one token cannot
            // both succeed. The place is free for a new token at once.
            s = token_t{};
            return true;
        }
    }
    return false;
}

// Returns 0 when the server runs, also if it already did; the new program is ignored in that case.
// Returns -1 when the daemon cannot start, with the watcher ended again so that a later call can
// retry.
int http_server_start(const http_program_t& program) {
    std::lock_guard<std::mutex> lk(start_mu);
    if (daemon_) return 0;
    // Without this, writing to a connection the client has closed could end the whole process. It
    // applies to the process, not just to the server.
    std::signal(SIGPIPE, SIG_IGN);
    prog = program;
    {
        std::lock_guard<std::mutex> cl(client_mu);
        watch_run = true;
    }
    // Started before the daemon, so the watcher is there from the first connection on.
    watcher = std::thread(watch_clients);
    // One internal thread polls and serves all connections. transfer and sending rely on this:
    // with more threads they would need a lock.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    daemon_ = MHD_start_daemon(
        flags, static_cast<uint16_t>(prog.port), nullptr, nullptr, &access_handler, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerPeer,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHeaderLimit, MHD_OPTION_LISTEN_BACKLOG_SIZE, 4u,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, &notify_connection, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes,
        nullptr, MHD_OPTION_END);
    if (!daemon_) {
        note("http server start failed");
        {
            std::lock_guard<std::mutex> cl(client_mu);
            watch_run = false;
            client_cv.notify_all();
        }
        watcher.join();
        return -1;
    }
    note("http server start, port:%d", prog.port);
    return 0;
}

void http_server_stop() {
    std::lock_guard<std::mutex> lk(start_mu);
    if (!daemon_) return;
    // The daemon goes first: it ends its connections and its thread, and the notices for them
    // still use the clients map. The watcher is stopped afterwards, when no connection can appear
    // any more.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    {
        std::lock_guard<std::mutex> cl(client_mu);
        watch_run = false;
        client_cv.notify_all();
    }
    watcher.join();
}

// Settles a restore that was interrupted, by finishing it or putting the old databases back. It
// reads its argument and not prog, which is filled only by http_server_start, so it can run before
// the server exists.
void http_restore_recover(const http_program_t& program) {
    const int r = archive_recover(plat_path(program.db_dir), plat_path("/tmp"));
    if (!program.log || r == ARCHIVE_RECOVER_NONE) return;
    program.log(r == ARCHIVE_RECOVER_FINISHED ? "[http_restore_recover]restore db finished at start"
                                              : "[http_restore_recover]restore db cut off, databases put back");
}

// Makes text usable as part of a file name: "a/b:c" becomes "a_b_c". A null or empty text gives
// way to the fallback, which is cut and cleaned in the same way. max counts bytes.
std::string http_name_part(const char* text, size_t max, const char* fallback) {
    std::string s(text && *text ? text : (fallback ? fallback : ""));
    if (s.size() > max) s.resize(max);
    for (char& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || std::strchr("\"*/:<>?\\|", ch)) ch = '_';
    return s;
}

// Writes as much as fits and always ends it with a zero. An escape is written whole or not at all:
// with size 6, "a b c" gives "a%20b", since another %20 would no longer fit.
void http_url_encode_path_segment(const char* text, char* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = 0;
    out[0] = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        const bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                           std::strchr("-._~", *p);
        const size_t need = plain ? 1 : 3;
        // Equality also stops, because one byte must remain for the closing zero.
        if (n + need >= size) break;
        if (plain) out[n++] = static_cast<char>(*p);
        else n += static_cast<size_t>(std::snprintf(out + n, size - n, "%%%02X", *p));
        out[n] = 0;
    }
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". The result may contain slashes or
// control characters that were escaped, so names must be checked after decoding. It ends after 255
// bytes.
std::string http_url_decode(const std::string& t) {
    auto hex = [](char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string o;
    for (size_t i = 0; i < t.size() && o.size() < 255; ++i) {
        // A percent sign without two hex digits behind it is no error; it falls through and is
        // kept as an ordinary character.
        if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
            o += static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2]));
            i += 2;
        } else if (t[i] == '+') {
            o += ' ';
        } else {
            o += t[i];
        }
    }
    return o;
}
