// DALI bus monitor (see uart7.h).
#include "dali/uart7.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/serial_port.h"
#include "dali/uart2.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "platform/paths.h"

namespace {

constexpr const char* kUart7Path = "/dev/ttyS7";
constexpr int kUart7Baud = 1500000;

// The monitor's own run flag: stopping it must never stop the MCU link.
std::atomic<int8_t> uart7_run_flag{0};
// Holds -1 while the port is closed. Whoever closes the port first takes the descriptor with
// exchange(-1), so the same number is not closed twice.
std::atomic<int> uart7_fd{-1};
std::thread thread_uart7_id;
// Guarded by uart7_lifecycle_mutex. It stays 1 after the reader has left its loop, until init or
// stop has joined the thread.
int uart7_reader_started = 0;
serial_recovery uart7_recovery;
// Serialises init, stop and the reopening done by the reader. Stop joins the reader while holding
// it, so the reader must not block on it.
std::mutex uart7_lifecycle_mutex;
uint8_t rxbuffer[512];
dali_monitor_record_t recvRecord;

// Monotonic milliseconds, so a change of the wall clock does not shift the retry times compared
// with it.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a sleep cut short by a signal goes on
    // for the rest only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "|", blanks, at least one digit, "ms" at the end; the run may not reach the first character.
bool record_complete(const char* t, uint32_t n) {
    if (n <= 3 || t[n - 1] != 's' || t[n - 2] != 'm' || !is_digit(t[n - 3])) return false;
    // i starts on the last digit and walks back over digits, then blanks. For "#a | 12ms" n is 9:
    // i goes from 6 to 4, then to 3, which is the bar, so the record is complete. A bar at index 0
    // does not count.
    int64_t i = static_cast<int64_t>(n) - 3;
    while (i > 0 && is_digit(t[i])) --i;
    while (i > 0 && is_blank(t[i])) --i;
    return i > 0 && t[i] == '|';
}

void emit(const char* record) {
    if (!function_infor.uart7_debug_falg.load()) return;
    printf_log(__FILE__, __LINE__, HISTORY_TYPE_MONITOR, "[m]:%s", record);
    if (entrySystemFlag.load() != 1) return;
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    // strnlen bounds the copy, so a serial number that fills its array without a terminator is not
    // read past the end.
    const std::string sn(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    cJSON_AddStringToObject(root.get(), "gwSn", sn.c_str());
    cJSON_AddStringToObject(root.get(), "cmd", "DaliMonitor");
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    // data belongs to root and goes with it; the printed text below is a separate allocation and
    // needs its own cJSON_free.
    if (!data || !cJSON_AddStringToObject(data, "information", record)) return;
    char* out = cJSON_PrintUnformatted(root.get());
    if (!out) return;
    mqtt_publish(mqtt_server_public.clientSubTopic, out, static_cast<int>(strlen(out)), 0, 0);
    cJSON_free(out);
}

// The port opened and configured: the descriptor, -1 (open failed) or -2 (configure failed).
int open_monitor(int* err, bool at_start) {
    dali_serial_settings got{};
    const int fd = serial_open_8n1(kUart7Path, kUart7Baud, &got, err);
    if (fd == -2 && at_start)
        FLOG(HISTORY_TYPE_INFO,
             "UART7 configuration failed requested:%d/%d%c%d flow:%d readback:%d/%d%c%d flow:%d errno:%d (%s)",
             kUart7Baud, 8, 'N', 1, 0, got.baud, got.data_bits, got.parity ? got.parity : '?', got.stop_bits,
             got.flow, *err, strerror(*err));
    if (fd < 0) return fd;
    FLOG(HISTORY_TYPE_INFO, "UART7 configuration verified baud:%d format:%d%c%d flow:%d", got.baud, got.data_bits,
         got.parity ? got.parity : '?', got.stop_bits, got.flow);
    // Drops input that arrived before the settings were verified, so the cutter does not start on
    // bytes received under other settings.
    if (tcflush(fd, TCIFLUSH) != 0) {
        *err = errno;
        // err was saved first because close may change errno.
        close(fd);
        return -2;
    }
    return fd;
}

void fault(const char* reason, int err) {
    bool log = false;
    if (serial_recovery_fault(uart7_recovery, now_ms(), &log) && log)
        FLOG(HISTORY_TYPE_INFO, "UART7 transport fault reason:%s errno:%d (%s); recovery pending", reason, err,
             strerror(err));
}

// Runs on the reader thread, so no read is in progress while the descriptor is swapped.
void try_recover() {
    uint64_t now = now_ms();
    if (now < uart7_recovery.retry_after) return;
    // Only tried, never waited for: uart7_dali_stop holds this mutex while it joins this very
    // thread, and blocking here would deadlock both.
    std::unique_lock<std::mutex> life(uart7_lifecycle_mutex, std::try_to_lock);
    if (!life.owns_lock()) return;
    // Time and run flag are checked again under the lock, because a stop may have begun since the
    // first look.
    now = now_ms();
    if (!uart7_run_flag.load() || now < uart7_recovery.retry_after) return;
    int old = uart7_fd.exchange(-1);
    if (old >= 0) close(old);
    // A half-received record must not be joined to text that arrives after the reopening.
    recvRecord.len = 0;
    int err = 0;
    int fd = open_monitor(&err, false);
    if (fd >= 0) {
        uart7_fd.store(fd);
        serial_recovery_reopened(uart7_recovery, now);
        FLOG(HISTORY_TYPE_INFO, "UART7 monitor transport recovered baud:%d format:8N1 flow:0", kUart7Baud);
        return;
    }
    if (const uint32_t attempt = serial_recovery_failed(uart7_recovery, now))
        FLOG(HISTORY_TYPE_INFO, "UART7 recovery failed attempt:%u errno:%d (%s); retry scheduled", attempt, err,
             strerror(err));
}

void uart7_dali_handle() {
    // The tick thread alone takes SIGALRM.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (uart7_run_flag.load()) {
        if (uart7_recovery.requested.load()) {
            try_recover();
            // Paces the attempts while recovery is pending and keeps the loop looking at the run
            // flag about every 20 ms.
            sleep_ms(20);
            continue;
        }
        const int fd = uart7_fd.load();
        const serial_rx_step w = serial_rx_wait(uart7_recovery, fd, 200);
        if (w.fault) fault(w.fault, w.err);
        if (w.kind != serial_rx_step::READY) continue;
        const ssize_t n = read(fd, rxbuffer, sizeof rxbuffer);
        // errno is passed on only for a negative result, since a successful read leaves an old
        // value in it.
        const serial_rx_step got = serial_rx_judge(uart7_recovery, n, n < 0 ? errno : 0);
        if (got.fault) fault(got.fault, got.err);
        if (got.kind != serial_rx_step::READY) continue;
        for (ssize_t i = 0; i < n; ++i) uart7_receive_byte(rxbuffer[i]);
    }
    uart7_run_flag.store(0);
}

}  // namespace

int dali_monitor_cut(dali_monitor_record_t& r, uint8_t byte) {
    const char c = static_cast<char>(byte);
    // A "#" restarts the record even in the middle of one, so a trace line that lost its end costs
    // only itself.
    if (c == '#') {
        r.text[0] = '#';
        r.text[1] = 0;
        r.len = 1;
        return MONITOR_CUT_NONE;
    }
    if (r.len == 0) return MONITOR_CUT_NONE;
    if (c == '\r' || c == '\n' || c == 0) {
        r.len = 0;
        return MONITOR_CUT_NONE;
    }
    // Checked before storing: at length 958 the character goes to index 958 and the terminator to
    // 959, the last slot. One more character at length 959 drops the record.
    if (r.len >= dali_monitor_record_t::kMax) {
        r.len = 0;
        return MONITOR_CUT_OVERSIZE;
    }
    r.text[r.len++] = c;
    r.text[r.len] = 0;
    if (!record_complete(r.text, r.len)) return MONITOR_CUT_NONE;
    // Only the length is cleared; the text stays in place so that the caller can still read the
    // finished record.
    r.len = 0;
    return MONITOR_CUT_COMPLETE;
}

void uart7_receive_byte(uint8_t byte) {
    switch (dali_monitor_cut(recvRecord, byte)) {
    case MONITOR_CUT_COMPLETE: emit(recvRecord.text); break;
    case MONITOR_CUT_OVERSIZE: FLOG(HISTORY_TYPE_SYSTEM, "DALI monitor oversized record dropped"); break;
    default: break;
    }
}

int uart7_dali_init() {
    std::lock_guard<std::mutex> life(uart7_lifecycle_mutex);
    if (uart7_reader_started) {
        if (uart7_run_flag.load()) {
            // A running reader counts as success only while no recovery is pending; otherwise the
            // caller gets EAGAIN and the reader goes on trying.
            if (!uart7_recovery.requested.load()) return 0;
            errno = EAGAIN;
            return -1;
        }
        // The loop has ended by itself. Its thread must be joined before a new one is assigned, as
        // assigning to a joinable std::thread ends the program.
        if (thread_uart7_id.joinable()) thread_uart7_id.join();
        uart7_reader_started = 0;
    }
    int old = uart7_fd.exchange(-1);
    if (old >= 0) close(old);
    serial_recovery_reset(uart7_recovery);
    int err = 0;
    const char* stage = nullptr;
    int fd = open_monitor(&err, true);
    if (fd == -1) stage = "open";
    if (fd == -2) stage = "configure";
    if (!stage) {
        recvRecord.len = 0;
        // Descriptor and run flag are set before the thread starts, because the reader looks at
        // both at once and would leave on a zero flag.
        uart7_fd.store(fd);
        uart7_run_flag.store(1);
        try {
            thread_uart7_id = std::thread(uart7_dali_handle);
        } catch (const std::system_error& e) {
            err = e.code().value();
            stage = "RX-thread";
        }
    }
    if (stage) {
        uart7_run_flag.store(0);
        int f = uart7_fd.exchange(-1);
        if (f >= 0) close(f);
        FLOG(HISTORY_TYPE_INFO, "UART7 initialization failed stage:%s errno:%d (%s)", stage, err, strerror(err));
        // Set last, since closing the port and logging may overwrite errno.
        errno = err;
        return -1;
    }
    uart7_reader_started = 1;
    FLOG(HISTORY_TYPE_INFO, "UART7 monitor transport ready baud:%d format:8N1 flow:0", kUart7Baud);
    return 0;
}

void uart7_dali_stop() {
    std::lock_guard<std::mutex> life(uart7_lifecycle_mutex);
    uart7_run_flag.store(0);
    // The join comes before the close, so the descriptor is not closed, and perhaps reused, under
    // a read that is still running.
    if (thread_uart7_id.joinable()) thread_uart7_id.join();
    uart7_reader_started = 0;
    int f = uart7_fd.exchange(-1);
    if (f >= 0) close(f);
}
