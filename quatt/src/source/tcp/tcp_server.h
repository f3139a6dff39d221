// TCP JSON server of the four-channel program (port 6060 unless stored otherwise in
// "/DALI/tcpServer.db"): a small command set for local integrations, and the energy and group
// reports. Every answer and report goes to every connected client. It has no login.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

struct server_t {
    std::atomic<uint8_t> resetFlag{0};         // 1 once the port was changed (used at the next start)
    std::atomic<uint8_t> endFlag{0};           // 1 after the server thread ended
    std::atomic<int> sock{-1};                 // listening socket
    std::atomic<int> port{6060};               // the configured port
    sockaddr_in addr{};
    std::atomic<uint8_t> server_thread_run{0};  // 1 while the server thread is to run
};
extern server_t server;

// Flag 0: reads the stored port, opens the listening socket and starts the server thread. A
// failure leaves the server off (printed). 0 started, -1 not.
int tcp_server_init(int flag);
// Writes data followed by "endl\r\n" to every connected TCP client; 0, or -1 for bad input.
int tcp_message_to_client(const char* data, int length);
// Stores the port as the one row of tb_port; 0 or -1.
int insert_port_db(int port);
// Handles one complete frame, NUL-terminated (the server thread; tests and fuzzing call it).
void tcp_handle_frame(const char* text);
