// Serial reopen rule and receive step (see serial_port.h).
#include "dali/serial_port.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/paths.h"

namespace {

void pause_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept remainder back into ts, so a signal splits the pause but does
    // not shorten it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

constexpr int kIdlePauseMs = 20;
// Counts empty reads in a row: bytes received, a quiet poll or a reopen start the count again.
constexpr uint32_t kEmptyReadsFault = 5;

}  // namespace

// Attempts 0, 1 and 2 shift to 1000, 2000 and 4000 ms; the test also keeps a growing count out of
// the shift.
uint64_t serial_backoff_ms(uint32_t attempts) { return attempts < 3 ? (1000ull << attempts) : 5000ull; }

void serial_recovery_reset(serial_recovery& r) {
    r.requested.store(0);
    r.empty_reads = r.attempts = 0;
    r.retry_after = r.log_after = r.fault_log_after = 0;
}

bool serial_recovery_fault(serial_recovery& r, uint64_t now, bool* log) {
    *log = false;
    if (r.requested.load()) return false;
    r.requested.store(1);
    // The log limit outlives a reopen, so a port that keeps failing and recovering still writes
    // one fault line per interval.
    if (now >= r.fault_log_after) {
        r.fault_log_after = now + kSerialLogIntervalMs;
        *log = true;
    }
    return true;
}

void serial_recovery_reopened(serial_recovery& r, uint64_t now) {
    r.attempts = 0;
    r.empty_reads = 0;
    r.log_after = 0;
    // A fault straight after the reopen waits out this second before the next attempt.
    r.retry_after = now + 1000;
    r.requested.store(0);
}

uint32_t serial_recovery_failed(serial_recovery& r, uint64_t now) {
    const uint32_t a = r.attempts;
    r.retry_after = now + serial_backoff_ms(a);
    r.attempts = a + 1;
    // With failures at 0, 1, 3, 7 and 12 s, the first sets log_after to 10 s, the next three stay
    // quiet and the last returns 5.
    if (a != 0 && now < r.log_after) return 0;
    r.log_after = now + kSerialLogIntervalMs;
    return a + 1;
}

int serial_open_8n1(const char* path, int baud, dali_serial_settings* got, int* err) {
    int fd = dali_serial_open(plat_path(path).c_str());
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    const dali_serial_settings want{baud, 0, 8, 1, 'N'};
    // errno is copied before close(), which may overwrite it.
    if (dali_serial_configure(fd, &want, got) != 0) {
        *err = errno;
        close(fd);
        return -2;
    }
    return fd;
}

serial_rx_step serial_rx_wait(serial_recovery& r, int fd, int timeout_ms) {
    if (fd < 0) return {serial_rx_step::AGAIN, "RX poll/hangup", EBADF};
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n == 0) {
        r.empty_reads = 0;
        return {serial_rx_step::QUIET, nullptr, 0};
    }
    if (n < 0) {
        const int e = errno;
        if (e == EINTR) return {serial_rx_step::AGAIN, nullptr, 0};
        return {serial_rx_step::AGAIN, "RX poll/hangup", e};
    }
    // Tested before POLLIN, so a hangup counts as a fault even with input still waiting.
    if (p.revents & (POLLNVAL | POLLERR | POLLHUP))
        return {serial_rx_step::AGAIN, "RX poll/hangup", (p.revents & POLLNVAL) ? EBADF : EIO};
    if (!(p.revents & POLLIN)) {
        // poll() returned at once without input; the pause keeps the caller's loop from spinning.
        pause_ms(kIdlePauseMs);
        return {serial_rx_step::AGAIN, nullptr, 0};
    }
    return {serial_rx_step::READY, nullptr, 0};
}

serial_rx_step serial_rx_judge(serial_recovery& r, ssize_t n, int err) {
    if (n > 0) {
        r.empty_reads = 0;
        return {serial_rx_step::READY, nullptr, 0};
    }
    if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
        pause_ms(kIdlePauseMs);
        // The fifth empty read in a row reports EIO, since a port that polls readable yet yields
        // nothing would otherwise look healthy.
        if (++r.empty_reads >= kEmptyReadsFault) return {serial_rx_step::AGAIN, "RX repeated empty read", EIO};
        return {serial_rx_step::AGAIN, nullptr, 0};
    }
    if (err == EINTR) return {serial_rx_step::AGAIN, nullptr, 0};
    return {serial_rx_step::AGAIN, "RX read", err};
}
