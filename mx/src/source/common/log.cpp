// Logging of the single-bus program: console trace, the queue to the writer thread, the writer
// with its per-type files, size limits and low-disk clean-up, and the snapshot opener for the
// HTTP log download.
#include "common/log.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/sda.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "platform/log_line.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"

namespace {

constexpr size_t kMaxMessage = 200;    // longer printf_log messages are dropped
constexpr size_t kMaxLine = 320;       // one log ring slot
constexpr uint64_t kSdLimit = 5120000;
constexpr uint64_t kTmpLimit = 1024000;
constexpr uint64_t kLowDisk = 3145728;
constexpr uint64_t kPlentyDisk = 4ULL * 1024 * 1024 * 1024;

const char* const kLogNames[] = {"gateway.log",    "device.log",           "mqttServer.log", "DebugSensor.log",
                                 "SensorHandle.log", "debugSensorOther.log", "SensorContrl.log", "sensorRoute.log",
                                 "panel.log",      "system.log",           "automatic.log"};
constexpr int kLogCount = sizeof kLogNames / sizeof kLogNames[0];

std::mutex fileMutex;
char fileNameBuf[128];

// Caller's source path without folder and extension ("src/source/app/main.cpp" -> "main").
std::string source_name(const char* file, bool empty_without_slash) {
    if (!file) return "";
    const char* slash = std::strrchr(file, '/');
    if (!slash && empty_without_slash) return "";
    std::string name = slash ? slash + 1 : file;
    auto dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

std::string time_stamp() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv{};
    localtime_r(&ts.tv_sec, &tmv);
    char buf[48];
    snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d:%d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    return buf;
}

const char* file_of_type(int type) {
    switch (type) {
        case HISTORY_TYPE_DEVICE: return "device.log";
        case HISTORY_TYPE_MQTT_SERVER: return "mqttServer.log";
        case HISTORY_TYPE_SENSOR: return "DebugSensor.log";
        case HISTORY_TYPE_SENSORHANDLE: return "SensorHandle.log";
        case HISTORY_TYPE_SENSOR_OTHER: return "debugSensorOther.log";
        case HISTORY_TYPE_SENSOR_CONTRL: return "SensorContrl.log";
        case HISTORY_TYPE_SENSOR_ROUTE: return "sensorRoute.log";
        case HISTORY_TYPE_PANEL: return "panel.log";
        case HISTORY_TYPE_SYSTEM: return "system.log";
        case HISTORY_TYPE_AUTOMATIC: return "automatic.log";
        default: return "gateway.log";
    }
}

// Space available to unprivileged users on the folder's file system; false when unknown.
bool free_space(const char* base, uint64_t* out) {
    long forced = plat_test_knob("LOG_FREE_BYTES", -1);
    if (forced >= 0) {
        *out = static_cast<uint64_t>(forced);
        return true;
    }
    struct statvfs sv{};
    if (statvfs(base, &sv) != 0) return false;
    *out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return true;
}

void cleanup_disk(const char* base, size_t line_len) {
    uint64_t avail = 0;
    if (!free_space(base, &avail)) return;
    uint64_t logs = 0;
    char path[512];
    for (int i = 0; i < kLogCount; ++i) {
        struct stat st{};
        if (build_log_path(path, sizeof path, base, kLogNames[i]) == 0 && stat(path, &st) == 0) logs += st.st_size;
    }
    bool in_order = logs + line_len <= avail && (avail >= kPlentyDisk || (avail > kLowDisk && avail > line_len));
    if (in_order) return;
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "cleanup disk logs,base:%s,free:%llu,logs:%llu,write:%u",
                   base, static_cast<unsigned long long>(avail), static_cast<unsigned long long>(logs),
                   static_cast<unsigned>(line_len));
    for (int i = 0; i < kLogCount; ++i)
        if (build_log_path(path, sizeof path, base, kLogNames[i]) == 0) unlink(path);
}

// Deletes the file when the line would take it past its limit; false when the line must go.
bool enforce_limit(const char* path, size_t line_len) {
    uint64_t limit = board_common_infor.sda_status == SDA_SUCCESS ? kSdLimit : kTmpLimit;
    struct stat st{};
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        fprintf(stderr, "rotate log failed:%s,%s\n", path, strerror(errno));
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < limit && size + line_len <= limit) return true;
    if (unlink(path) != 0 && errno != ENOENT) {
        fprintf(stderr, "rotate log failed:%s,%s\n", path, strerror(errno));
        return false;
    }
    return true;
}

void append_line(const char* path, const uint8_t* line, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "open log failed:%s,%s\n", path, strerror(errno));
        return;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, line + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "write log failed:%s,%s\n", path, n < 0 ? strerror(errno) : "no bytes written");
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (board_common_infor.sda_status == SDA_SUCCESS && fdatasync(fd) != 0)
        fprintf(stderr, "sync log failed:%s,%s\n", path, strerror(errno));
    close(fd);
}

void log_writer() {
    // Woken by the lines it writes, it lets its 20 ms pass before it writes one, as the pass
    // would have, so that it is not at work beside the code that is logging.
    frame_ring_waker& waker = *new frame_ring_waker;  // never destroyed: the writer outlives exit
    frame_ring_bind(FRAME_RING_LOG, &waker);
    for (;;) {
        if (write_log_route() != 0 || waker.wait_for(std::chrono::seconds(60)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void append_history(const char* file, int lineno, int type, const char* format, ...) {
    const char* level = type == HISTORY_TYPE_DEBUG ? "[DEBUG ]["
                        : type == HISTORY_TYPE_INFO ? "[INFO  ]["
                        : type == HISTORY_TYPE_SENSORHANDLE ? "[URGENT]["
                                                            : nullptr;
    if (!level) return;
    // The prefix "[DEBUG ][MM-DD hh:mm:ss:ms][name][line]:" is put together by hand (a command
    // writes a dozen lines), the message (at most 2047 characters) after it, and the whole line
    // goes out in one write. The name: the caller's file after its last "/" up to its last ".";
    // none for a path without "/".
    char line[2048 + 64 + 4096];
    char* at = line;
    memcpy(at, level, 9);
    at += 9;
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    at = log_put_date(at, ts.tv_sec);
    *at++ = ':';
    at = log_put_int(at, ts.tv_nsec / 1000000);
    *at++ = ']';
    *at++ = '[';
    const char* slash = file ? std::strrchr(file, '/') : nullptr;
    if (slash) {
        const char* base = slash + 1;
        const char* dot = std::strrchr(base, '.');
        size_t n = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
        if (n > 4096) n = 4096;  // longer than any path
        memcpy(at, base, n);
        at += n;
    }
    *at++ = ']';
    *at++ = '[';
    at = log_put_int(at, lineno);
    *at++ = ']';
    *at++ = ':';
    va_list ap;
    va_start(ap, format);
    const int m = vsnprintf(at, 2048, format, ap);
    va_end(ap);
    if (m < 0) return;
    at += std::strlen(at);  // as far as "%s" would have printed it
    *at++ = '\n';
    fwrite(line, 1, static_cast<size_t>(at - line), stdout);
    fflush(stdout);
}

int printf_log(const char* file, int lineno, int type, const char* format, ...) {
    char msg[2000];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) > kMaxMessage) return 255;
    char line[kMaxLine + 64];
    int len = snprintf(line, sizeof line, "[%s][%s][%s][%d]:%s\n", "DEBUG", time_stamp().c_str(),
                       source_name(file, false).c_str(), lineno, msg);
    if (len < 0 || static_cast<size_t>(len) > kMaxLine) return 255;
    return logFrameWrite(reinterpret_cast<const uint8_t*>(line), static_cast<uint16_t>(len),
                         static_cast<uint8_t>(type));
}

void log_file_init() {
    logFrameInit();
    try {
        std::thread(log_writer).detach();
    } catch (...) {
        printf("[%s]----create log file thread failed!\n", "log_file_init");
    }
}

int write_log_route() {
    // Held from the read to the end of the write: a drain before the program ends returns only
    // when no taken record is still on its way to the file.
    std::lock_guard<std::mutex> lock(fileMutex);
    uint8_t record[FRAME_LOG_PAYLOAD + 1];
    uint16_t size = 0;
    uint8_t type = 0;
    if (!logFrameTake(record, FRAME_LOG_PAYLOAD, &size, &type)) return 0;
    printf("[%d]---->%s", __LINE__, reinterpret_cast<char*>(record));

    char base[256];
    get_log_base_path(base, sizeof base);
    if (build_log_path(fileNameBuf, sizeof fileNameBuf, base, file_of_type(type)) != 0) return 1;
    printf("[%s]:fileName:%s\n", "write_log_route", fileNameBuf);
    cleanup_disk(base, size);
    if (!enforce_limit(fileNameBuf, size)) return 1;
    append_line(fileNameBuf, record, size);
    return 1;
}

void log_flush() {
    // Bounded: threads that go on logging cannot keep the ending waiting.
    for (int i = 0; i < 4096 && write_log_route() != 0; ++i) {
    }
}

void get_log_base_path(char* path, size_t size) {
    if (!path || size == 0) return;
    if (board_common_infor.sda_status == SDA_SUCCESS) {
        char mount[256];
        if (get_sda_mount_path(mount, sizeof mount) == 1) {
            std::string dir = plat_path(mount);
            if (dir_exists(dir.c_str())) {
                snprintf(path, size, "%s/", dir.c_str());
                return;
            }
        }
    }
    snprintf(path, size, "%s", plat_path("/tmp/").c_str());
}

int build_log_path(char* path, size_t size, const char* base, const char* name) {
    if (!path || !base || !name || size == 0) return -1;
    size_t blen = std::strlen(base);
    bool slash = blen > 0 && base[blen - 1] == '/';
    int n = snprintf(path, size, "%s%s%s", base, slash ? "" : "/", name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        path[0] = 0;
        return -1;
    }
    return 0;
}

int dir_exists(const char* path) {
    struct stat st{};
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

const char* gateway_log_file_name(int index) {
    return index >= 0 && index < kLogCount ? kLogNames[index] : nullptr;
}

int open_gateway_log_snapshot(const char* base, const char* name, struct stat* status) {
    bool known = false;
    for (int i = 0; name && i < kLogCount; ++i) known = known || std::strcmp(name, kLogNames[i]) == 0;
    char path[512];
    if (!known || !base || !status || snprintf(path, sizeof path, "%s/%s", base, name) >= static_cast<int>(sizeof path)) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
        } else {
            if (fstat(fd, status) != 0)
                err = errno;
            else if (!S_ISREG(status->st_mode))
                err = EINVAL;
            if (err) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) errno = err ? err : EINVAL;
    return fd;
}
