// Stand-ins for the TCP and HTTP servers until they land.
#include "tcp/tcp_server.h"

server_t server;  // placeholder

void tcp_server_init(uint8_t) {}  // placeholder

void tcp_server_destroy() {}  // placeholder

int tcp_message_to_client(const char*, int) { return 0; }  // placeholder
