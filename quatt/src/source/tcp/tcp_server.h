// TCP server of the four-channel program.
#pragma once
#include <cstdint>

int tcp_server_init(int flag);
