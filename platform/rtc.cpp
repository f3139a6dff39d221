// RTC access: kernel ioctls on a character device, or the text stand-in for tests and demos.
#include "platform/rtc.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// The clock driver's own requests.
constexpr unsigned long kRtcChargeSet = 0x40027018;  // write 2 bytes: enable, resistance
constexpr unsigned long kRtcBatteryRead = 0x80047017;  // read an int, hundredths of a volt
constexpr unsigned long kRtcIdRead = 0x80047021;  // read 8 bytes

// Opens the clock; *is_device tells the RTC character device from the text stand-in.
int open_clock(const char* path, bool* is_device) {
    int fd = open(plat_path(path).c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed so that a failed open, which skips fstat, still gives *is_device a defined value:
    // false.
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    *is_device = S_ISCHR(st.st_mode);
    return fd;
}

// The stand-in's lines.
bool read_lines(int fd, std::vector<std::string>* lines) {
    std::string all;
    char buf[512];
    ssize_t n;
    // Besides rewinding, this refuses anything that cannot seek, such as a FIFO.
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        all.append(buf, static_cast<size_t>(n));
        if (all.size() > 4096) return false;
    }
    if (n < 0) return false;
    lines->clear();
    size_t start = 0;
    // A final newline adds no extra line, but blank lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b". An empty file gives no lines at all.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines->push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool write_lines(int fd, const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // Truncated first, or a text shorter than the old one would leave the old tail behind it.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    // One write has to take the whole text; a short count is reported as failure.
    return write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
}

// The value of "key=" in the stand-in, false when missing.
bool value_of(const std::vector<std::string>& lines, const char* key, std::string* out) {
    const std::string k = std::string(key) + "=";
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].compare(0, k.size(), k) == 0) {
            *out = lines[i].substr(k.size());
            return true;
        }
    return false;
}

}  // namespace

int plat_rtc_read(const char* path, struct rtc_time* tm) {
    if (!path || !tm) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) return ioctl(f.get(), RTC_RD_TIME, tm) == 0 ? 0 : -1;
    std::vector<std::string> lines;
    if (!read_lines(f.get(), &lines) || lines.empty()) return -1;
    // Parsed into a local copy, so a malformed first line leaves the caller's *tm untouched.
    struct rtc_time t{};
    int y, mo;
    if (std::sscanf(lines[0].c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    // struct rtc_time counts years from 1900 and months from 0: "2024-03-05 ..." gives tm_year 124
    // and tm_mon 2. plat_rtc_set adds both offsets back.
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
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_hour, tm->tm_min, tm->tm_sec);
    std::vector<std::string> lines;
    if (!read_lines(f.get(), &lines)) return -1;
    if (lines.empty()) lines.emplace_back();
    lines[0] = buf;
    return write_lines(f.get(), lines) ? 0 : -1;
}

int plat_rtc_charge(const char* path, uint8_t enable, uint8_t resistance) {
    if (!path) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) {
        uint8_t arg[2] = {enable, resistance};
        return ioctl(f.get(), kRtcChargeSet, arg) == 0 ? 0 : -1;
    }
    std::vector<std::string> lines;
    if (!read_lines(f.get(), &lines) || lines.empty()) return -1;
    // to_string takes the bytes as integers, so enable 1 and resistance 2 give "charge=1,2", not
    // raw characters.
    const std::string v = "charge=" + std::to_string(enable) + "," + std::to_string(resistance);
    bool found = false;
    // Each existing charge line is rewritten, and one is appended only when there was none, so
    // repeated calls do not make the file grow.
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].compare(0, 7, "charge=") == 0) {
            lines[i] = v;
            found = true;
        }
    if (!found) lines.push_back(v);
    return write_lines(f.get(), lines) ? 0 : -1;
}

int plat_rtc_battery(const char* path, int* hundredths) {
    if (!path || !hundredths) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) return ioctl(f.get(), kRtcBatteryRead, hundredths) == 0 ? 0 : -1;
    std::vector<std::string> lines;
    std::string v;
    // The empty check matters: strtol would turn "" into 0 with *end at the terminator, and a bare
    // "battery=" would pass as a reading of zero.
    if (!read_lines(f.get(), &lines) || !value_of(lines, "battery", &v) || v.empty()) return -1;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The whole value must be a number: "305" (3.05 V) passes, "305V" stops at the V and fails. A
    // number too large for long is saturated by strtol and falls to the upper limit.
    if (*end || n < 0 || n > 100000) return -1;
    *hundredths = static_cast<int>(n);
    return 0;
}

int plat_rtc_identity(const char* path, uint8_t id[8]) {
    if (!path || !id) return -1;
    bool device = false;
    unique_fd f(open_clock(path, &device));
    if (!f) return -1;
    if (device) return ioctl(f.get(), kRtcIdRead, id) == 0 ? 0 : -1;
    std::vector<std::string> lines;
    std::string v;
    // Exactly 16 digits make the 8 bytes. With a bad digit the result is -1, but the bytes
    // converted before it are already in id.
    if (!read_lines(f.get(), &lines) || !value_of(lines, "id", &v) || v.size() != 16) return -1;
    return HexStrToByteSafe(v.c_str(), id, 16, 8) == 0 ? 0 : -1;
}
