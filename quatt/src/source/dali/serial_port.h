// The reopen rule the serial readers share (MCU link, bus monitor, radio module; RS-485 takes the
// back-off): a fault marks the port once, reopen attempts back off 1 s, 2 s, 4 s, then every 5 s,
// and the fault and failure lines are held back to one per interval. Each reader keeps its own
// locks and log lines.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "dali/uart2.h"

struct serial_recovery {
    std::atomic<uint32_t> requested{0};
    uint32_t empty_reads = 0;
    uint32_t attempts = 0;
    uint64_t retry_after = 0;
    uint64_t log_after = 0;
    uint64_t fault_log_after = 0;
};

constexpr uint64_t kSerialLogIntervalMs = 10000;

// Wait before reopen attempt number attempts + 1.
uint64_t serial_backoff_ms(uint32_t attempts);
// Forgets every fault and attempt (the port is being started afresh).
void serial_recovery_reset(serial_recovery& r);
// Marks a fault: false when one is already pending. *log: write the fault line now.
bool serial_recovery_fault(serial_recovery& r, uint64_t now, bool* log);
// The port is open again: the next fault starts the back-off from the beginning.
void serial_recovery_reopened(serial_recovery& r, uint64_t now);
// A reopen failed: schedules the next one; the attempt number to log, or 0 to stay quiet.
uint32_t serial_recovery_failed(serial_recovery& r, uint64_t now);

// Opens the port below the path root and sets it to baud 8N1, no flow control: the descriptor,
// -1 (open failed) or -2 (settings refused, port closed again); *err the errno, *got the read-back.
int serial_open_8n1(const char* path, int baud, dali_serial_settings* got, int* err);

// One receive step. fault/err are set when the caller must mark a transport fault.
struct serial_rx_step {
    enum kind_t { READY, QUIET, AGAIN } kind;
    const char* fault;
    int err;
};
// Waits up to timeout_ms for input: READY (read now), QUIET (timed out) or AGAIN.
serial_rx_step serial_rx_wait(serial_recovery& r, int fd, int timeout_ms);
// Judges read()'s n and errno: READY (n bytes to hand on) or AGAIN; repeated empty reads are a fault.
serial_rx_step serial_rx_judge(serial_recovery& r, ssize_t n, int err);
