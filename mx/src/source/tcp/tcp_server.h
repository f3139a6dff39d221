// TCP JSON server and HTTP server of the single-bus program (what the runtime calls).
#pragma once
#include <atomic>
#include <cstdint>

struct server_t {
    std::atomic<uint8_t> resetFlag{0};
    std::atomic<uint8_t> endFlag{0};
    std::atomic<uint8_t> server_thread_run{0};
};
extern server_t server;

void tcp_server_init(uint8_t flag);
void tcp_server_destroy();
void http_server_init();
// Sends a report text to every TCP client; 0 when every send succeeded.
int tcp_message_to_client(const char* text, int len);
