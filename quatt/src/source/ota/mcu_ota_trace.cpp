// Trace file of the MCU firmware transfer, /DALI/log/mcuota.log: every frame, answer and event
// with its time.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "ota/ota.h"
#include "platform/paths.h"

namespace {

// Appends timestamped, numbered lines to a log that is emptied when a transfer begins. The begin
// call opens the descriptor and resets the counters, the tx, rx and event calls add lines, and the
// end call closes the log. One mutex covers the descriptor, the stored error, the line counter and
// the start time. A failed write closes the log but is not reported until the end call, so the
// calls in between return nothing to check.
std::mutex trace_lock;
int trace_fd = -1;
int trace_error = 0;
unsigned long long trace_line = 0;
uint64_t trace_start_ms = 0;

uint64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Keeps the first error only. With the descriptor at -1, later lines are dropped silently until
// the next begin.
void trace_fail(int e) {
    if (!trace_error) trace_error = e ? e : EIO;
    if (trace_fd >= 0) close(trace_fd);
    trace_fd = -1;
}

// Writes one line (prefix and text); with the trace lock held.
void trace_write(const char* kind, const std::string& text) {
    if (trace_fd < 0) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    char when[32];
    if (!localtime_r(&ts.tv_sec, &lt) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt) == 0)
        snprintf(when, sizeof when, "unknown-time");
    // Elapsed time uses the monotonic clock, so setting the wall clock during a transfer shifts
    // the bracketed time but not the +ms value.
    const uint64_t now = mono_ms();
    char head[128];
    snprintf(head, sizeof head, "[%s.%03ld] #%llu +%llums %s ", when, ts.tv_nsec / 1000000, ++trace_line,
             static_cast<unsigned long long>(now >= trace_start_ms ? now - trace_start_ms : 0), kind);
    std::string line = head + text + "\n";
    // Lines from trace_bytes stay below this limit: 1024 bytes make 3072 hex characters, and the
    // two prefixes add at most 159 and 127.
    if (line.size() > 4096) {
        trace_fail(EOVERFLOW);
        return;
    }
    size_t off = 0;
    // A short write resumes where it stopped and an interrupted one is retried. A return of 0
    // counts as EIO, so the loop cannot spin.
    while (off < line.size()) {
        ssize_t w = write(trace_fd, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            trace_fail(w < 0 ? errno : EIO);
            return;
        }
        off += static_cast<size_t>(w);
    }
}

void trace_bytes(const char* kind, const uint8_t* data, size_t length, size_t requested, int result, int error) {
    std::lock_guard<std::mutex> g(trace_lock);
    if (trace_fd < 0) return;
    size_t offset = 0;
    // 2500 bytes become three lines of 1024, 1024 and 452 bytes at offsets 0, 1024 and 2048. The
    // body also runs once for length 0, so a send that wrote nothing still records its result and
    // errno.
    do {
        const size_t n = std::min<size_t>(1024, length - offset);
        char head[160];
        snprintf(head, sizeof head, "bytes=%zu offset=%zu total=%zu requested=%zu result=%d errno=%d data=", n, offset,
                 length, requested, result, error);
        std::string text = head;
        char hex[4];
        for (size_t i = 0; i < n; ++i) {
            snprintf(hex, sizeof hex, "%02X ", data ? data[offset + i] : 0);
            text += hex;
        }
        trace_write(kind, text);
        offset += n;
    } while (offset < length && trace_fd >= 0);
}


}  // namespace

int mcu_ota_trace_begin(unsigned baud) {
    std::lock_guard<std::mutex> g(trace_lock);
    if (trace_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    trace_fd = open(plat_path("/DALI/log/mcuota.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (trace_fd < 0) return -1;
    trace_error = 0;
    trace_line = 0;
    trace_start_ms = mono_ms();
    char text[96];
    snprintf(text, sizeof text, "UART2 baud=%u format=8N1 flow=0; raw hexadecimal bytes", baud);
    trace_write("BEGIN", text);
    return 0;
}

int mcu_ota_trace_end() {
    std::lock_guard<std::mutex> g(trace_lock);
    trace_write("END", "UART exclusive released");
    if (trace_fd >= 0 && close(trace_fd) != 0) trace_fail(errno);
    trace_fd = -1;
    // An error from any earlier line surfaces here through errno, and is cleared so that it is
    // handed out once.
    if (trace_error) {
        errno = trace_error;
        trace_error = 0;
        return -1;
    }
    return 0;
}

void mcu_ota_trace_tx(const uint8_t* data, size_t written, size_t requested, int result, int error) {
    trace_bytes("TX", data, written, requested, result, result < 0 ? error : 0);
}

void mcu_ota_trace_rx(const uint8_t* data, size_t length) { trace_bytes("RX", data, length, length, 0, 0); }

void mcu_ota_trace_event(const char* name, uint16_t command, uint32_t sequence, const char* detail) {
    std::lock_guard<std::mutex> g(trace_lock);
    char text[256];
    snprintf(text, sizeof text, "%s cmd=%04X seq=%u %s", name ? name : "", command, sequence, detail ? detail : "");
    trace_write("EVENT", text);
}
