// Logging of the four-channel program: the console trace with its module filter, the queued file
// log, its writer thread with one file per log type, and the disk and system-log watch.
#include "common/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/common.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"

namespace {

constexpr long kLogFileLimit = 10240000;
constexpr unsigned long long kDiskLowBytes = 1073741824ULL;
constexpr int kMaxType = HISTORY_TYPE_UART2_W;

std::mutex gw_log_mutex;

// Last path component without its extension, at most max_len characters (longer: cut, or
// empty when cut_long is false).
std::string short_file_name(const char* file, size_t max_len, bool cut_long) {
    if (!file) return "";
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    std::string name(base);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.size() > max_len) {
        if (!cut_long) return "";
        name.resize(max_len);
    }
    return name;
}

struct local_now {
    struct tm tm{};
    long ms = 0;
};

local_now now_local() {
    local_now n;
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    localtime_r(&t, &n.tm);
    n.ms = ts.tv_nsec / 1000000;
    return n;
}

bool any_on(std::initializer_list<const std::atomic<uint8_t>*> switches) {
    for (auto* s : switches)
        if (s->load(std::memory_order_relaxed)) return true;
    return false;
}

// The module filter: first row whose text the caller's path contains decides.
bool module_enabled(const char* file) {
    const function_infor_class& f = function_infor;
    std::string path = file ? file : "";
    auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
    if (has("source/sensor/")) return any_on({&f.sensor_debug_flag});
    if (has("source/panel/") || has("source/key_oled/")) return any_on({&f.panel_debug_flag});
    if (has("source/group/")) return any_on({&f.group_debug_flag});
    if (has("source/scene/")) return any_on({&f.scene_debug_flag});
    if (has("source/biorhythm/")) return any_on({&f.biorhy_debug_flag});
    if (has("source/automation/") || has("source/timeTask/")) return any_on({&f.automation_debug_flag});
    if (has("source/mqttServer/")) return any_on({&f.enable_mqtt_infor, &f.enable_mqtts_flag});
    if (has("source/mqttClient/") || has("source/mqtt/"))
        return any_on({&f.mqtt_client_debug_flag, &f.enable_mqtt_infor});
    if (has("source/app/mqtt_handle")) return any_on({&f.enable_mqtt_handle});
    if (has("source/device/")) return any_on({&f.dali_device_flag});
    if (has("source/dali/uart2") || has("source/dali/frame")) return any_on({&f.uart2_debug_falg});
    if (has("source/dali/uart7")) return any_on({&f.uart7_debug_falg});
    if (has("source/dali/rfUart")) return any_on({&f.dali_rf_flag});
    if (has("source/dali/")) return any_on({&f.dali_debug_flag, &f.dali_gear_flag, &f.dali_device_flag});
    if (has("source/tcp/httpServer")) return any_on({&f.http_debug_flag});
    if (has("source/tcp/")) return any_on({&f.tcp_debug_flag});
    if (has("source/udp/")) return any_on({&f.udp_debug_flag});
    if (has("source/ota/")) return any_on({&f.ota_debug_flag});
    if (has("source/energy/")) return any_on({&f.energy_debug_flag});
    if (has("source/bacnet/")) return any_on({&f.bacnet_debug_flag});
    if (has("source/board/rtc")) return any_on({&f.enable_rtc_flag, &f.board_debug_flag});
    if (has("source/board/")) return any_on({&f.board_debug_flag});
    if (has("source/quickRun/")) return any_on({&f.quickrun_debug_flag});
    if (has("source/emergency/")) return any_on({&f.emergency_debug_flag});
    return any_on({&f.common_debug_flag});
}

const char* file_for_type(int type, const char* line) {
    switch (type) {
        case HISTORY_TYPE_DEBUG:
        case HISTORY_TYPE_INFO: return "gateway.log";
        case HISTORY_TYPE_DEVCIE: return "device.log";
        case HISTORY_TYPE_MQTT_SERVER: return "mqttServer.log";
        case HISTORY_TYPE_MQTTS_SERVER: return "mqttsServer.log";
        case HISTORY_TYPE_SENSOR: return "DebugSensor.log";
        case HISTORY_TYPE_SENSOR_HANDLE: return "SensorHandle.log";
        case HISTORY_TYPE_SENSOR_OTHER: return "debugSensorOther.log";
        case HISTROY_TYPE_SENSOR_CONTRL: return "SensorContrl.log";
        case HISTORY_TYPE_SENSOR_ROUTE: return "sensorRoute.log";
        case HISTORY_TYPE_PANEL: return "panel.log";
        case HISTORY_TYPE_SYSTEM: return "system.log";
        case HISTORY_TYPE_MONITOR:
            if (std::strstr(line, "DALI8")) return "DALI8_Monitor.log";
            if (std::strstr(line, "DALI16")) return "DALI16_Monitor.log";
            if (std::strstr(line, "DALI24")) return "DALI24_Monitor.log";
            return "monitor.log";
        case HISTORY_TYPE_DALI: return "dali.log";
        case HISTORY_TYPE_UART2_W: return "uart2Send.log";
        default: return nullptr;
    }
}

struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// Empties the open file in place when it has grown past the limit.
void apply_size_rule(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        perror("fstat");
        return;
    }
    if (st.st_size > kLogFileLimit) {
        if (ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
    }
}

void trim_system_logs() {
    for (const char* p : {"/var/log/syslog", "/var/log/daemon.log"}) {
        fd_owner f(open(plat_path(p).c_str(), O_RDWR | O_CLOEXEC));
        if (f.fd < 0) continue;
        apply_size_rule(f.fd);
    }
}

// Free space of the root file system in bytes; false when it cannot be read.
bool root_free_bytes(unsigned long long* out) {
    long forced = plat_root_free_bytes();
    if (forced >= 0) {
        *out = static_cast<unsigned long long>(forced);
        return true;
    }
    struct statvfs vfs{};
    if (statvfs(plat_path("/").c_str(), &vfs) != 0) return false;
    *out = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

std::mutex housekeeping_mutex;
unsigned long long housekeeping_pass = 0;
unsigned long long disk_hold_until = 0;

void log_writer() {
    // Only the tick thread takes SIGALRM.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const long round_us = plat_log_round_us();
    // Woken by the lines it writes, it lets a round pass before it writes them, as the round
    // would have, so that it is not at work beside the code that is logging; busy logging is
    // written in batches of at most 32 lines a round.
    frame_ring_waker& waker = *new frame_ring_waker;  // never destroyed: the writer outlives exit
    frame_ring_bind(FRAME_RING_LOG, &waker);
    const auto housekeeping_every = std::chrono::microseconds(50 * round_us);
    auto housekeeping_at = std::chrono::steady_clock::now() + housekeeping_every;
    for (;;) {
        int written = 0;
        while (written < 32 && write_log_route() != 0) ++written;
        const auto now = std::chrono::steady_clock::now();
        if (now >= housekeeping_at) {
            log_writer_housekeeping_pass();
            housekeeping_at += housekeeping_every;
            if (housekeeping_at < now) housekeeping_at = now + housekeeping_every;
        }
        if (written > 0 || waker.wait_until(housekeeping_at))
            std::this_thread::sleep_for(std::chrono::microseconds(round_us));
    }
}

}  // namespace

void append_history(const char* file, int lineno, int type, const char* format, ...) {
    if (type != HISTORY_TYPE_DEBUG && type != HISTORY_TYPE_INFO) return;
    if (!module_enabled(file)) return;
    char msg[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    local_now n = now_local();
    char when[64];
    snprintf(when, sizeof when, "%02d-%02d %02d:%02d:%02d:%ld", n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour,
             n.tm.tm_min, n.tm.tm_sec, n.ms);
    std::string name = short_file_name(file, 127, true);
    printf("[%-6s][%s][%s][%d]:%s\n", type == HISTORY_TYPE_DEBUG ? "DEBUG" : "INFO", when, name.c_str(), lineno,
           msg);
    fflush(stdout);
}

int printf_log(const char* file, int lineno, int type, const char* format, ...) {
    char msg[1500];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    local_now n = now_local();
    char when[64];
    snprintf(when, sizeof when, "%02d-%02d %02d:%02d:%02d", n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour,
             n.tm.tm_min, n.tm.tm_sec);
    char line[1024];
    int len;
    if (type == HISTORY_TYPE_DALI) {
        len = snprintf(line, sizeof line, "[%s][%d]:%s\n", "INFO", lineno, msg);
    } else if (type == HISTORY_TYPE_MONITOR || type == HISTORY_TYPE_UART2_W) {
        len = snprintf(line, sizeof line, "[%s]:%s\n", when, msg);
    } else {
        std::string name = short_file_name(file, 127, false);
        len = snprintf(line, sizeof line, "[%s][%s][%s][%d]:%s\n", when, "INFO", name.c_str(), lineno, msg);
    }
    if (len < 0) return FRAME_RING_FAIL;
    size_t size = std::strlen(line);
    // A cut line still ends its line, so the next one is not glued to it.
    if (static_cast<size_t>(len) >= sizeof line) line[size - 1] = '\n';
    return logFrameWrite(reinterpret_cast<const uint8_t*>(line), static_cast<uint16_t>(size),
                         static_cast<uint8_t>(type));
}

int write_log_route() {
    // Held from the read to the end of the write: a drain before the program ends returns only
    // when no taken record is still on its way to the file.
    std::lock_guard<std::mutex> lock(gw_log_mutex);
    uint8_t buf[FRAME_LOG_PAYLOAD + 1];
    uint16_t size = 0;
    uint8_t type = 0;
    if (logFrameRead(buf, &size, &type) != FRAME_RING_OK) return 0;
    if (size > FRAME_LOG_PAYLOAD) size = FRAME_LOG_PAYLOAD;
    buf[size] = 0;
    if (type > kMaxType) return 1;
    const char* name = file_for_type(type, reinterpret_cast<const char*>(buf));
    if (!name) return 1;
    std::string path = plat_path(std::string("/DALI/log/") + name);
    fd_owner f(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (f.fd < 0) return 1;
    apply_size_rule(f.fd);
    ssize_t w = write(f.fd, buf, size);
    (void)w;
    return 1;
}

void log_flush() {
    // Bounded: threads that go on logging cannot keep the ending waiting.
    for (int i = 0; i < 4096 && write_log_route() != 0; ++i) {
    }
}

void log_writer_housekeeping_pass() {
    std::lock_guard<std::mutex> lock(housekeeping_mutex);
    ++housekeeping_pass;
    if (housekeeping_pass % 60 == 0 && housekeeping_pass >= disk_hold_until) {
        unsigned long long free_bytes = 0;
        if (root_free_bytes(&free_bytes)) {
            unsigned long long mb = free_bytes / (1024ULL * 1024ULL);
            append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "++++++++root disk free low:%llu MB ++++++++",
                           mb);
            if (free_bytes < kDiskLowBytes) {
                printf_log(__FILE__, __LINE__, HISTORY_TYPE_SYSTEM,
                           "root disk free low:%llu bytes,%llu MB, restart rsyslog", free_bytes, mb);
                std::string discard;
                int ret = plat_run_capture({"systemctl", "restart", "rsyslog"}, &discard, 4096);
                if (ret != 0) ret = plat_run_capture({"/etc/init.d/rsyslog", "restart"}, &discard, 4096);
                if (ret != 0) printf_log(__FILE__, __LINE__, HISTORY_TYPE_SYSTEM, "restart rsyslog failed ret:%d", ret);
                disk_hold_until = housekeeping_pass + 1800;
            }
        }
    }
    if (housekeeping_pass % 1800 == 0) trim_system_logs();
}

void log_writer_housekeeping_reset() {
    std::lock_guard<std::mutex> lock(housekeeping_mutex);
    housekeeping_pass = 0;
    disk_hold_until = 0;
}

void log_file_init() {
    static std::once_flag started;
    logFrameInit();
    std::call_once(started, [] {
        try {
            std::thread(log_writer).detach();
        } catch (const std::system_error&) {
            printf("[%s]----create log file thread failed!\n", "log_file_init");
        }
    });
    trim_system_logs();
}
