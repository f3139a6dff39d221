// Logging of the four-channel program: the console trace with its module filter, the queued file
// log, its writer thread with one file per log type, and the disk and system-log watch.
#include "common/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "platform/log_line.h"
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
    // The broken-down time of the last second this thread asked for, kept: most lines of a
    // command fall into the same second.
    thread_local time_t last_sec = -1;
    thread_local struct tm last_tm{};
    local_now n;
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    if (t != last_sec) {
        localtime_r(&t, &last_tm);
        last_sec = t;
    }
    n.tm = last_tm;
    n.ms = ts.tv_nsec / 1000000;
    return n;
}

// The console trace is written by a thread of its own, so a thread that logs does not wait on
// stdout: lines are appended to pending in whole, and the writer writes what has gathered at
// once. Before the writer runs (and in tests that never start it) lines are written in place.
// The queue is bounded: a logger waits for room rather than lose a line.
struct console_queue {
    std::mutex mu;
    frame_ring_waker wake;         // the writer: lines wait (kept to the end of a command)
    std::condition_variable room;  // loggers and the flush: the writer took what waited
    std::string pending;
    bool kept = false;  // a command's hold keeps the kick of what pending holds
    bool running = false;
    bool writing = false;
};
// The writer lets this pass between its wake-up and its write, so the lines of one command go
// out in one write and the logging thread does not meet it on the queue's lock at each line.
constexpr auto kConsoleGather = std::chrono::milliseconds(1);
constexpr size_t kConsoleQueueLimit = 256 * 1024;

console_queue& console() {
    static console_queue* q = new console_queue;  // never destroyed: loggers may outlive exit
    return *q;
}

void write_stdout(const char* data, size_t len) {
    fwrite(data, 1, len, stdout);
    fflush(stdout);
}

void console_write(const char* data, size_t len) {
    console_queue& q = console();
    std::unique_lock<std::mutex> lk(q.mu);
    if (!q.running) {
        lk.unlock();
        write_stdout(data, len);
        return;
    }
    q.room.wait(lk, [&] { return q.pending.size() < kConsoleQueueLimit; });
    const size_t before = q.pending.size();
    q.pending.append(data, len);
    const bool half = before < kConsoleQueueLimit / 2 && q.pending.size() >= kConsoleQueueLimit / 2;
    const bool owed = q.kept;  // another thread's lines wait for a command's reply: not this one's
    lk.unlock();
    // A command's lines wait for its reply, unless they fill half the queue.
    if ((before == 0 || half || owed) && !frame_ring_kick(q.wake, half) && !owed) {
        lk.lock();
        q.kept = true;
    }
}

void console_writer() {
    sigset_t set;  // only the tick thread takes SIGALRM
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    console_queue& q = console();
    std::string out;
    for (;;) {
        bool empty;
        {
            std::lock_guard<std::mutex> lk(q.mu);
            q.writing = false;
            q.room.notify_all();
            empty = q.pending.empty();
        }
        if (empty) {
            // A line queued after the look above has kicked already: the kick is kept.
            q.wake.wait_for(std::chrono::hours(1));
            continue;
        }
        std::this_thread::sleep_for(kConsoleGather);
        {
            std::lock_guard<std::mutex> lk(q.mu);
            out.swap(q.pending);
            q.pending.clear();
            q.kept = false;
            q.writing = true;
            q.room.notify_all();  // room again for a logger that waited
        }
        write_stdout(out.data(), out.size());
        out.clear();
    }
}

// Waits (at most a second) until every queued console line is written: the process is ending.
void console_flush() {
    console_queue& q = console();
    q.wake.kick();  // lines a command on this thread kept back
    std::unique_lock<std::mutex> lk(q.mu);
    if (!q.running) return;
    q.room.wait_for(lk, std::chrono::seconds(1), [&] { return q.pending.empty() && !q.writing; });
}

void console_start() {
    console_queue& q = console();
    try {
        std::thread(console_writer).detach();
    } catch (const std::system_error&) {
        return;  // lines are written in place
    }
    std::lock_guard<std::mutex> lk(q.mu);
    q.running = true;
    atexit(console_flush);
}

bool any_on(std::initializer_list<const std::atomic<uint8_t>*> switches) {
    for (auto* s : switches)
        if (s->load(std::memory_order_relaxed)) return true;
    return false;
}

// The module filter: first row whose text the caller's path contains decides. The row depends on
// the path alone and is kept per path (by its hash); the switches are read at each line, as a
// command may turn them on or off at any time.
enum filter_row : int8_t {
    ROW_SENSOR, ROW_PANEL, ROW_GROUP, ROW_SCENE, ROW_BIORHYTHM, ROW_AUTOMATION, ROW_MQTT_SERVER, ROW_MQTT_CLIENT,
    ROW_MQTT_HANDLE, ROW_DEVICE, ROW_UART2, ROW_UART7, ROW_RF, ROW_DALI, ROW_HTTP, ROW_TCP, ROW_UDP, ROW_OTA,
    ROW_ENERGY, ROW_BACNET, ROW_RTC, ROW_BOARD, ROW_QUICKRUN, ROW_EMERGENCY, ROW_COMMON
};

filter_row row_of(const char* file) {
    const std::string path = file ? file : "";
    auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
    if (has("source/sensor/")) return ROW_SENSOR;
    if (has("source/panel/") || has("source/key_oled/")) return ROW_PANEL;
    if (has("source/group/")) return ROW_GROUP;
    if (has("source/scene/")) return ROW_SCENE;
    if (has("source/biorhythm/")) return ROW_BIORHYTHM;
    if (has("source/automation/") || has("source/timeTask/")) return ROW_AUTOMATION;
    if (has("source/mqttServer/")) return ROW_MQTT_SERVER;
    if (has("source/mqttClient/") || has("source/mqtt/")) return ROW_MQTT_CLIENT;
    // The peripheral commands are the MQTT handler's, kept in a file of their own.
    if (has("source/app/mqtt_handle") || has("source/app/mqtt_peripheral_cmd")) return ROW_MQTT_HANDLE;
    if (has("source/device/")) return ROW_DEVICE;
    if (has("source/dali/uart2") || has("source/dali/frame")) return ROW_UART2;
    if (has("source/dali/uart7")) return ROW_UART7;
    if (has("source/dali/rfUart")) return ROW_RF;
    if (has("source/dali/")) return ROW_DALI;
    if (has("source/tcp/httpServer")) return ROW_HTTP;
    if (has("source/tcp/")) return ROW_TCP;
    if (has("source/udp/")) return ROW_UDP;
    if (has("source/ota/")) return ROW_OTA;
    if (has("source/energy/")) return ROW_ENERGY;
    if (has("source/bacnet/")) return ROW_BACNET;
    if (has("source/board/rtc")) return ROW_RTC;
    if (has("source/board/")) return ROW_BOARD;
    if (has("source/quickRun/")) return ROW_QUICKRUN;
    if (has("source/emergency/")) return ROW_EMERGENCY;
    return ROW_COMMON;
}

bool row_enabled(filter_row row) {
    const function_infor_class& f = function_infor;
    switch (row) {
        case ROW_SENSOR: return any_on({&f.sensor_debug_flag});
        case ROW_PANEL: return any_on({&f.panel_debug_flag});
        case ROW_GROUP: return any_on({&f.group_debug_flag});
        case ROW_SCENE: return any_on({&f.scene_debug_flag});
        case ROW_BIORHYTHM: return any_on({&f.biorhy_debug_flag});
        case ROW_AUTOMATION: return any_on({&f.automation_debug_flag});
        case ROW_MQTT_SERVER: return any_on({&f.enable_mqtt_infor, &f.enable_mqtts_flag});
        case ROW_MQTT_CLIENT: return any_on({&f.mqtt_client_debug_flag, &f.enable_mqtt_infor});
        case ROW_MQTT_HANDLE: return any_on({&f.enable_mqtt_handle});
        case ROW_DEVICE: return any_on({&f.dali_device_flag});
        case ROW_UART2: return any_on({&f.uart2_debug_falg});
        case ROW_UART7: return any_on({&f.uart7_debug_falg});
        case ROW_RF: return any_on({&f.dali_rf_flag});
        case ROW_DALI: return any_on({&f.dali_debug_flag, &f.dali_gear_flag, &f.dali_device_flag});
        case ROW_HTTP: return any_on({&f.http_debug_flag});
        case ROW_TCP: return any_on({&f.tcp_debug_flag});
        case ROW_UDP: return any_on({&f.udp_debug_flag});
        case ROW_OTA: return any_on({&f.ota_debug_flag});
        case ROW_ENERGY: return any_on({&f.energy_debug_flag});
        case ROW_BACNET: return any_on({&f.bacnet_debug_flag});
        case ROW_RTC: return any_on({&f.enable_rtc_flag, &f.board_debug_flag});
        case ROW_BOARD: return any_on({&f.board_debug_flag});
        case ROW_QUICKRUN: return any_on({&f.quickrun_debug_flag});
        case ROW_EMERGENCY: return any_on({&f.emergency_debug_flag});
        case ROW_COMMON: break;
    }
    return any_on({&f.common_debug_flag});
}

uint64_t path_hash(const char* file) {
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char* p = file ? file : ""; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    return h | 1;  // 0 marks a free slot
}

// Rows of the paths seen so far (a few dozen source files): open addressing, written once per
// slot; a full table only costs the search again.
constexpr size_t kRowSlots = 512;
std::atomic<uint64_t> row_keys[kRowSlots];
std::atomic<int8_t> row_values[kRowSlots];  // the row + 1; 0 while being filled

bool module_enabled(const char* file) {
    const uint64_t h = path_hash(file);
    for (size_t i = 0, at = h % kRowSlots; i < 16; ++i, at = (at + 1) % kRowSlots) {
        uint64_t key = row_keys[at].load(std::memory_order_acquire);
        if (key == h) {
            const int8_t row = row_values[at].load(std::memory_order_acquire);
            if (row > 0) return row_enabled(static_cast<filter_row>(row - 1));
            break;  // being filled by another thread
        }
        if (key == 0) {
            const filter_row row = row_of(file);
            uint64_t expected = 0;
            if (row_keys[at].compare_exchange_strong(expected, h)) {
                row_values[at].store(static_cast<int8_t>(row + 1), std::memory_order_release);
            }
            return row_enabled(row);
        }
    }
    return row_enabled(row_of(file));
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
    // One buffer for the whole line: the prefix, the message (at most 2047 characters) and the
    // newline, handed to the console writer at once. The prefix is put together by hand (a
    // command writes a dozen lines): "[DEBUG ][MM-DD hh:mm:ss:ms][name][line]:".
    char line[2300];
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    const char* dot = std::strrchr(base, '.');
    size_t name_len = dot && dot > base ? static_cast<size_t>(dot - base) : std::strlen(base);
    if (name_len > 127) name_len = 127;
    char* at = line;
    memcpy(at, type == HISTORY_TYPE_DEBUG ? "[DEBUG ][" : "[INFO  ][", 9);
    at += 9;
    at = log_put_date(at, ts.tv_sec);
    *at++ = ':';
    at = log_put_int(at, ts.tv_nsec / 1000000);
    *at++ = ']';
    *at++ = '[';
    memcpy(at, base, name_len);
    at += name_len;
    *at++ = ']';
    *at++ = '[';
    at = log_put_int(at, lineno);
    *at++ = ']';
    *at++ = ':';
    int len = static_cast<int>(at - line);
    va_list ap;
    va_start(ap, format);
    const int m = vsnprintf(line + len, 2048, format, ap);
    va_end(ap);
    if (m < 0) return;
    len += std::min(m, 2047);
    line[len++] = '\n';
    console_write(line, static_cast<size_t>(len));
}

void console_text(const char* text, size_t len) {
    if (text && len) console_write(text, len);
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
    if (!logFrameTake(buf, FRAME_LOG_PAYLOAD, &size, &type)) return 0;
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
        console_start();
        try {
            std::thread(log_writer).detach();
        } catch (const std::system_error&) {
            printf("[%s]----create log file thread failed!\n", "log_file_init");
        }
    });
    trim_system_logs();
}
