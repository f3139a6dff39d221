// Options every accepted TCP socket gets.
#pragma once

// Turns Nagle off on a connected TCP socket: a reply and its acknowledgement leave from different
// threads as separate small writes, and Nagle would hold the second one until the peer's delayed
// ACK (some 40 ms). Errors are ignored (a socket that is not TCP keeps its options).
void tcp_set_nodelay(int fd);
