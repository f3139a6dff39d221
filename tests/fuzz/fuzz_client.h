// One client of a running broker, as the connection fuzz targets play it: the input is written
// into one end of a socket pair whose other end the broker has adopted, while whatever the
// broker answers is read, so that its answers never fill the pair while we write. The client
// hangs up once the input is written; the call returns when the broker closes its end or has
// been silent for about 5 s (a client paused for a full job queue waits for the worker).
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline void fuzz_client_feed(int fd, const uint8_t* data, size_t size) {
    size_t off = 0;
    bool write_open = true;
    uint8_t sink[65536];
    for (int idle = 0; idle < 200;) {
        if (write_open && off == size) {
            shutdown(fd, SHUT_WR);
            write_open = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 25) <= 0) {
            ++idle;
            continue;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                off += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                write_open = false;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the broker has let the client go
        }
    }
}

// A new client: one end of a socket pair handed to the broker by adopt, fed the input, then
// closed. Nothing happens when the pair cannot be made or the broker refuses it.
inline void fuzz_client_run(int (*adopt)(int fd), const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    if (adopt(sv[1]) >= 0) fuzz_client_feed(sv[0], data, size);
    close(sv[0]);
}
