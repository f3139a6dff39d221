// Entry points of the UDP service until it is built.
#include "udp/multicast.h"

void send_frame_mulicast(const uint8_t*, int, int, uint8_t) {}  // placeholder
