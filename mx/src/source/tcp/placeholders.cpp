// Stand-in for the HTTP server until it lands.
#include "tcp/tcp_server.h"

void http_server_init() {}  // placeholder
