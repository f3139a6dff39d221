// TCP server of the four-channel program.
#pragma once
#include <cstdint>

int tcp_server_init(int flag);
// Writes data followed by "endl\r\n" to every connected TCP client; 0, or -1 for bad input.
int tcp_message_to_client(const char* data, int length);
