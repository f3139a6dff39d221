// RTC access: kernel ioctls on a character device, or the text stand-in for tests and demos.
#include "platform/rtc.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/owners.h"
#include "platform/paths.h"

namespace {
// Opens the clock; *is_device tells the RTC character device from the text stand-in.
int open_clock(const char* path, bool* is_device) {
    int fd = open(plat_path(path).c_str(), O_RDWR | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    *is_device = S_ISCHR(st.st_mode);
    return fd;
}
}  // namespace

int plat_rtc_read(const char* path, struct rtc_time* tm) {
    if (!path || !tm) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) return ioctl(f.get(), RTC_RD_TIME, tm) == 0 ? 0 : -1;
    char buf[64] = {};
    ssize_t n = read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    struct rtc_time t{};
    int y, mo;
    if (std::sscanf(buf, "%d-%d-%d %d:%d:%d", &y, &mo, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) return -1;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    *tm = t;
    return 0;
}

int plat_rtc_set(const char* path, const struct rtc_time* tm) {
    if (!path || !tm) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) return ioctl(f.get(), RTC_SET_TIME, tm) == 0 ? 0 : -1;
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d\n", tm->tm_year + 1900, tm->tm_mon + 1,
                            tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    if (ftruncate(f.get(), 0) != 0) return -1;
    return write(f.get(), buf, static_cast<size_t>(len)) == len ? 0 : -1;
}
