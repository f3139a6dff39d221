// The TCP server both programs run for their JSON command channel: one listening socket, one
// thread that accepts and reads every client and cuts their frames (tcp/tcp_frame.h), and sends
// that never block: each client has a bounded queue of what it has not read yet. The command set
// is the program's own, handed in as a callback; so are the limits.
//
// A client number names one connection for the life of the process and is never reused, so a
// late answer to a client that has gone is dropped instead of reaching whoever got its socket.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct tcp_link_config {
    // Clients at most; a newcomer past it takes the place of the client silent the longest.
    // No timer closes a client: what one may keep is bounded by frame_limit.
    int max_clients;
    size_t read_size;         // bytes read per call
    size_t frame_limit;       // longest frame a client may send; a longer one is dropped whole
    size_t send_limit;        // bytes a client may leave unread; past it the client is cut off
    bool log_reads;           // log "count:%d,length:%d,resDataLong:%d" after each read
    // A complete frame from a client, NUL-terminated; on the server thread.
    void (*on_frame)(int client, const char* text, size_t len);
    void (*log)(const char* line);  // may be null
    void (*on_end)();               // the server thread has ended; may be null
};

// Sockets numbered at or past this cannot be watched by a select-style server and are refused.
inline constexpr int TCP_LINK_FD_LIMIT = 1024;

class tcp_link {
public:
    explicit tcp_link(const tcp_link_config& config);
    ~tcp_link();
    tcp_link(const tcp_link&) = delete;
    tcp_link& operator=(const tcp_link&) = delete;

    // Opens the listening socket on port (any address, address reuse, non-blocking, backlog 2)
    // and starts the server thread. 0, or -1 with the failing step printed ("socket",
    // "setsockopt", "bind", "listen", "pthread_create") and nothing left open.
    int start(int port);
    // Asks the thread to close every client and the listening socket and end (at once: it is
    // woken); join() waits for that.
    void request_stop();
    void join();
    void stop() {
        request_stop();
        join();
    }
    bool running() const { return running_.load(); }
    int listen_fd() const { return listen_fd_.load(); }

    // The text as one frame to every client; 0, or -1 when any client could not take it (that
    // client is shut down and goes at the server thread's next pass) or the text is missing.
    int send_all(const char* text, size_t len);
    // The same for one client; -1 also when it has gone.
    int send_one(int client, const char* text, size_t len);

    int client_count() const;
    // Logs "[name]socket fd:%d" for each client.
    void show_clients(const char* name) const;
    // Takes a connected stream socket as if accepted (tests); its client number, or -1.
    int adopt(int fd);

    struct client_t;

private:
    void run();
    void accept_pending();
    bool add(int fd);
    std::shared_ptr<client_t> longest_silent_locked() const;
    void remove(const std::shared_ptr<client_t>& c, const char* why);
    int queue(client_t& c, const std::string& framed);
    void read_client(const std::shared_ptr<client_t>& c, char* buf, size_t size);
    void flush(client_t& c);
    void wake();
    void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    tcp_link_config cfg_;
    std::atomic<int> listen_fd_{-1};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    int wake_rd_ = -1, wake_wr_ = -1;
    std::thread thread_;
    mutable std::mutex list_mutex_;
    std::vector<std::shared_ptr<client_t>> clients_;
    int next_id_ = 1;
};

// The port table both programs keep: tb_port(portIndex int, port int), one row (0, port).
// Opens the file (a root path) once into *db, creates the table when missing and returns the port
// of the last row, or fallback when there is none, it cannot be read, or it is not 1-65535 (a
// larger number must not wrap onto another port).
int tcp_port_db_load(sqlite3** db, const char* path, int fallback);
// Replaces the row with (0, port) in one change; 0 once it is on disk, or -1 (the old row stays)
// when a statement or the commit failed ("sqlite3_exec failed:%d\n").
int tcp_port_db_store(sqlite3* db, int port);
// Whether a number a client sent is a port the server can listen on.
bool tcp_port_valid(double port);
