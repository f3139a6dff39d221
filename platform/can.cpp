// CAN access: SocketCAN on a board, a Unix-socket stand-in bus under the root (see can.h).
#include "platform/can.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace {

// Filters of the stand-in sockets (the kernel keeps them for SocketCAN).
std::mutex g_mu;
std::map<int, std::pair<uint32_t, uint32_t>> g_filters;

// A descriptor missing from the map has its filter in the kernel, so false makes plat_can_read
// skip the identifier check.
bool stand_in(int fd, uint32_t* id, uint32_t* mask) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_filters.find(fd);
    if (it == g_filters.end()) return false;
    *id = it->second.first;
    *mask = it->second.second;
    return true;
}

}  // namespace

int plat_can_open(const char* ifname, uint32_t id, uint32_t mask) {
    // IFNAMSIZ counts the terminating zero, so a name of that length or more is refused; the
    // strncpy below then never cuts one short.
    if (!ifname || !*ifname || strlen(ifname) >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    const std::string bus = plat_path((std::string("/dev/") + ifname).c_str());
    struct stat st{};
    if (stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un a{};
        // An equal size is refused too, because the memcpy below also copies the terminating zero.
        if (bus.size() >= sizeof a.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, bus.c_str(), bus.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        std::lock_guard<std::mutex> lk(g_mu);
        g_filters[fd] = {id, mask};
        return fd;
    }
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    sockaddr_can addr{};
    can_filter f{id, mask};
    // The filter is set before bind because a new raw socket accepts every frame, and unwanted
    // ones could queue up once it is bound.
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0 ||
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int plat_can_read(int fd, struct can_frame* frame) {
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    uint32_t id = 0, mask = 0;
    const bool filtered = stand_in(fd, &id, &mask);
    for (;;) {
        ssize_t n = read(fd, frame, sizeof *frame);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<int>(n);
        // SOCK_SEQPACKET keeps record boundaries, so a wrong size is a whole foreign record that
        // can be dropped, not part of a frame still arriving.
        if (n != static_cast<ssize_t>(sizeof *frame)) continue;  // not a classic CAN frame
        if (frame->can_dlc > CAN_MAX_DLEN) continue;
        // With id 0x120 and mask 0x7F0, a frame 0x125 masks to 0x120 and is returned, while 0x135
        // masks to 0x130 and is skipped.
        if (filtered && (frame->can_id & mask) != (id & mask)) continue;
        return 1;
    }
}

int plat_can_write(int fd, const struct can_frame* frame) {
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = write(fd, frame, sizeof *frame);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof *frame)) return 0;
    // A short write sets no errno, so one is supplied for the -1 return.
    if (n >= 0) errno = EIO;
    return -1;
}

void plat_can_close(int fd) {
    if (fd < 0) return;
    {
        // The entry goes before the close: once closed, the number can be reused by another
        // thread's plat_can_open, and a late erase would drop that new filter.
        std::lock_guard<std::mutex> lk(g_mu);
        g_filters.erase(fd);
    }
    close(fd);
}
