// The board's CAN port. On a board the interface is a SocketCAN raw socket. When the path
// "/dev/<ifname>" under the root is a Unix socket, a stand-in bus listens there instead and the
// same struct can_frame records travel over a SOCK_SEQPACKET connection to it (this machine's
// kernel has no vcan); the identifier filter is then applied here.
#pragma once
#include <linux/can.h>

#include <cstdint>

// A socket on the interface receiving only frames whose identifier matches id under mask;
// the descriptor or -1 with errno.
int plat_can_open(const char* ifname, uint32_t id, uint32_t mask);
// The next frame that passes the filter: 1, 0 at end of stream, -1 with errno.
int plat_can_read(int fd, struct can_frame* frame);
// Sends one frame; 0 or -1 with errno.
int plat_can_write(int fd, const struct can_frame* frame);
// Closes a socket from plat_can_open.
void plat_can_close(int fd);
