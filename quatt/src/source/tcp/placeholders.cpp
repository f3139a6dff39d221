// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "tcp/httpServer.h"

void http_server_init() {}  // placeholder
