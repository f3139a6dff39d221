// TCP server of the single-bus program (port 6060 unless stored otherwise in "/tcpServer.db"): a
// second command channel beside the broker, with its own small command set answered to the
// requesting client only, and the status reports pushed to every client. It has no login.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

struct server_t {
    std::atomic<uint8_t> resetFlag{0};  // a restart on a new port was asked for; the main loop clears it
    std::atomic<uint8_t> endFlag{0};    // 1 once the server thread has ended
    std::atomic<uint8_t> server_thread_run{0};
    std::atomic<int> sock{-1};          // listening socket, -1 when none
    std::atomic<int> port{6060};
    sockaddr_in addr{};
};
extern server_t server;

// 0: first start (reads the stored port); 1: restart on server.port after a stop.
void tcp_server_init(uint8_t flag);
// Asks the server thread to close every client and end; endFlag follows.
void tcp_server_destroy();
void http_server_init();
// At start-up, before any database is opened: a restore that the process ended inside is
// finished or undone, and what interrupted restores left is removed.
void http_server_recover();
// The text and "endl\r\n" to every client; 0 when every client took it, -1 when one did not (it
// is then shut down) or the text is missing or longer than 1 MiB.
int tcp_message_to_client(const char* text, int len);
// The same to one client; -1 also when it has gone.
int tcp_message_to_one_client(int client, const char* text, int len);
// Stores the port as the one row of tb_port; 0 or -1.
int insert_port_db(int port);
// Handles one complete frame from client (NUL-terminated); the server thread, tests and fuzzing.
void tcp_handle_frame(int client, const char* text, size_t len);
// 1 while a restart asked for over TCP is under way.
bool tcp_restart_pending();
