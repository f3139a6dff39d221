// HTTP server of the four-channel program.
#pragma once
#include <cstdint>

void http_server_init();
