// Sysfs GPIO lines (see gpio.h).
#include "platform/gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace {

// The text goes out in a single write, since sysfs takes one value per write call. A short write
// has no errno of its own and is reported as EIO.
int write_all(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    ssize_t n = write(fd, text.data(), text.size());
    // Worked out before close, which may change errno.
    int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    return err;
}

}  // namespace

std::string plat_gpio_path(int pin, const char* leaf) {
    // Pin 17 with leaf "value" gives "/sys/class/gpio/gpio17/value", then put through the path
    // root.
    return plat_path("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + leaf);
}

bool plat_gpio_exported(int pin) {
    return access(plat_path("/sys/class/gpio/gpio" + std::to_string(pin)).c_str(), F_OK) == 0;
}

int plat_gpio_export(int pin) { return write_all(plat_path("/sys/class/gpio/export"), std::to_string(pin)); }

int plat_gpio_direction(int pin, const char* dir) { return write_all(plat_gpio_path(pin, "direction"), dir); }

int plat_gpio_write(int pin, int value) { return write_all(plat_gpio_path(pin, "value"), value ? "1" : "0"); }

int plat_gpio_read(int pin, int* err) {
    int fd = open(plat_gpio_path(pin, "value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return -1;
    }
    // At most 3 bytes are read; the first character decides, so "1\n" gives 1.
    char buf[4] = {};
    ssize_t n = read(fd, buf, 3);
    int e = errno;
    close(fd);
    if (n <= 0 || (buf[0] != '0' && buf[0] != '1')) {
        // An empty file or another character sets no errno, so it becomes EIO.
        if (err) *err = n < 0 ? e : EIO;
        return -1;
    }
    return buf[0] - '0';
}
