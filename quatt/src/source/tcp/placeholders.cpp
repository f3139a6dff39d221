// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "tcp/tcp_server.h"

int tcp_server_init(int) { return 0; }  // placeholder

int tcp_message_to_client(const char*, int) { return 0; }  // placeholder
