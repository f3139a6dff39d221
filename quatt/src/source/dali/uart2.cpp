// Serial link to the bus-controller MCU: framing, receive state machine, port set-up and probe,
// the receive, parse and send threads, the one write path and transport-fault recovery.
#include "dali/uart2.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/dali_poll.h"
#include "dali/dali_search.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "dali/serial_port.h"
#include "dali/uart7.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_search.h"
#include "energy/energy.h"
#include "ota/ota.h"
#include "platform/paths.h"
#include "platform/text.h"

// Lowered by a fault, a change of speed and a stop; the probe and uart2_dali_init take a nonzero
// value as the MCU having answered.
std::atomic<int> initUartBaudFlag{0};
// The speed last applied. Recovery reopens the port at this speed and does not go through the two
// probe speeds again.
std::atomic<int> uart2_actual_baud{115200};
// Acknowledgement flag: the send thread takes it with exchange(0), so one acknowledgement ends one
// wait.
std::atomic<uint8_t> mcuResFlag{0};
// Compared with the queued frame's cmdSum once an acknowledgement is in; a smaller value makes the
// send thread repeat the frame.
std::atomic<uint16_t> mcuCacheLength{0};
// Goes up with each newly marked fault and each MCU update start. The send thread compares it with
// its own copy and drops the frame it was working on when they differ.
std::atomic<uint32_t> mcu_ota_uart_generation{0};

namespace {

constexpr const char* UART2_PATH = "/dev/ttyS2";
constexpr int WRITE_DEADLINE_MS = 250;
constexpr uint16_t SEND_FRAME_LIMIT = 600;

// Lock order: lifecycle, then rx, then handle.
std::mutex uart_lifecycle_mutex;
std::mutex uart_rx_mutex;
// Held for a whole frame write, for marking faults and for swapping the descriptor, so a writer
// cannot meet a port that is being replaced.
std::mutex uart_handle_mutex;

std::atomic<int> uart_fd{-1};
// While set, ordinary writes get EBUSY, the send thread idles and recovery does not reopen the
// port.
std::atomic<int> mcu_ota_uart_active{0};
std::atomic<uint8_t> dali_search_bus_exclusive{0};
std::atomic<int> uart_thread_rx_flag{0};
std::atomic<int> uart_thread_tx_flag{0};
std::thread rx_thread;
std::thread parse_thread;
std::thread tx_thread;
// The parse and send threads wait on their rings. Never destroyed: a thread may still wait on
// them while the process exits.
frame_ring_waker& parse_waker = *new frame_ring_waker;
frame_ring_waker& send_waker = *new frame_ring_waker;

serial_recovery uart2_recovery;

thread_local uint8_t dali_control_source_g = DALI_CONTROL_SOURCE_UNKNOWN;
// The send thread alone assigns this; in other threads it stays -1, which exempts their direct
// writes from the generation check in uart_dali_write_internal.
thread_local int64_t queued_generation = -1;

// Receive state, guarded by uart_rx_mutex.
// The receiver: any first start byte with any second one, lengths 2 .. 592, exactly 0D 13 at
// the end; a bad frame is dropped without a message.
constexpr mcu_start_pair kRxPairs[] = {{0xA2, 0x2A}, {0xA4, 0x4A}, {0xA8, 0x8A}};
const mcu_rx_policy kRxPolicy{kRxPairs, 3, 2, DALI_UART_MAX_PAYLOAD, false, false, true, false};
mcu_rx_t g_rx;
uint8_t rxbuffer[512];

uint64_t now_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The tick thread alone takes SIGALRM; ours must not have their sleeps and reads cut short.
void block_sigalrm() {
    // The mask belongs to the calling thread, so each thread function calls this first.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void receive_clear_locked() { mcu_rx_reset(g_rx); }

bool search_pauses_presence() {
    return mqttSearchBusFlag != 0 || gDaliCmdFlagObj.onlineSearchDevice != 0 ||
           gDaliCmdFlagObj.deleteHandleFlag != 0 || gDaliCmdFlagObj.upgradeMcuFlag != 0 ||
           dali_search_bus_exclusive.load() != 0;
}

// Runs on the receive path with uart_rx_mutex held. g_rx still carries the start bytes of the
// frame just finished, which decide where it goes; ev.frame begins after them.
void receive_complete_locked(const mcu_rx_event& ev) {
    const uint8_t* inward = ev.frame;  // code, length, payload
    const uint16_t inward_len = ev.size;
    if (g_rx.start_h == 0xA4 && g_rx.start_l == 0x4A) {
        // The pause state is set afresh on each A4 4A frame, before the poller sees the reply.
        if (search_pauses_presence())
            poll_presence_set_paused(1);
        else
            poll_presence_set_paused(dali_search_transaction_is_active() ? 1 : 0);
        // Observing does not consume the reply: it is still queued below for the parse thread.
        poll_observe_reply_frame(inward, inward_len);
    }
    bool taken = false;
    // An A8 8A frame goes to the MCU update first and reaches the ordinary queue only if the
    // update does not take it.
    if (g_rx.start_h == 0xA8 && g_rx.start_l == 0x8A) taken = dali_mcu_ota_receive_frame(inward, inward_len) == 1;
    if (!taken) uartRxFrameWrite(inward, inward_len);
}

void receive_byte_locked(uint8_t byte) {
    const mcu_rx_event ev = mcu_rx_feed(g_rx, kRxPolicy, byte);
    if (ev.kind == mcu_rx_event::FRAME) receive_complete_locked(ev);
}

// Marks a transport fault; caller holds uart_handle_mutex.
void mark_fault_locked(const char* reason, int err) {
    bool log = false;
    // A fault already pending ends here, so the generation moves once per outage however many
    // reads and writes fail meanwhile.
    if (!serial_recovery_fault(uart2_recovery, now_ms(), &log)) return;
    initUartBaudFlag.store(0);
    mcu_ota_uart_generation.fetch_add(1);
    // The same switch an MCU update sets on the send queue; a successful reopen or a stop turns it
    // back with 0.
    uartTxFrameSetOta(1);
    if (log)
        FLOG(HISTORY_TYPE_INFO, "UART2 transport fault reason:%s errno:%d (%s); recovery pending", reason, err,
             strerror(err));
}

// For callers without the handle lock: the fault is marked under it, and the poll abort is
// requested after it is released.
void rx_fault(const char* reason, int err) {
    {
        std::lock_guard<std::mutex> lk(uart_handle_mutex);
        mark_fault_locked(reason, err);
    }
    gateway_poll_request_abort();
}

struct speed_entry {
    int baud;
    speed_t code;
};
constexpr speed_entry speeds[] = {
    {300, B300},       {1200, B1200},       {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},   {115200, B115200},
    {230400, B230400}, {921600, B921600}, {1000000, B1000000}, {1500000, B1500000},
};

// Speeds outside the table are refused and *code is left alone, so a caller must check the result
// first.
bool speed_code(int baud, speed_t* code) {
    for (const auto& s : speeds)
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    return false;
}

// Reverse lookup for the read-back; 0 means the driver reports a speed the table does not hold.
int speed_baud(speed_t code) {
    for (const auto& s : speeds)
        if (s.code == code) return s.baud;
    return 0;
}

tcflag_t size_bits(int data_bits) {
    switch (data_bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

int size_from_bits(tcflag_t c) {
    switch (c & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

// The stop-write console trace with its month-day time text.
void write_trace(const uint8_t* frame, uint16_t size, uint8_t source) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm lt{};
    localtime_r(&tv.tv_sec, &lt);
    char when[40];
    const size_t n = strftime(when, sizeof when, "%m-%d %H:%M:%S", &lt);
    // Appends milliseconds without padding: 5 March 14:02:07 and 45 ms gives "03-05 14:02:07:45".
    snprintf(when + n, sizeof when - n, ":%d", static_cast<int>(tv.tv_usec / 1000));
    LOG_DEBUG("[%s][%s][src:%s]:%s", when, "uart_dali_write_internal", dali_control_source_name(source),
              hex_text(frame, size).c_str());
}

// Writes the whole frame before the deadline; 0 or an errno value. *written counts bytes out.
// The link is non-blocking from its open, so a frame costs no flag changes.
int write_with_deadline(int fd, const uint8_t* frame, uint16_t size, size_t* written) {
    *written = 0;
    // One deadline covers the whole frame; bytes going out in small pieces do not extend it.
    const uint64_t deadline = now_ms() + WRITE_DEADLINE_MS;
    int err = 0;
    while (*written < size) {
        uint64_t now = now_ms();
        if (now >= deadline) {
            err = ETIMEDOUT;
            break;
        }
        ssize_t n = write(fd, frame + *written, size - *written);
        if (n > 0) {
            *written += static_cast<size_t>(n);
            // A short write is normal on a non-blocking port; the next pass goes on from the first
            // unsent byte.
            continue;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            break;
        }
        // The output buffer is full: wait for room, but no longer than what is left of the 250 ms.
        // now is below deadline here, so the timeout is positive and cannot mean an endless wait.
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(deadline - now));
        if (r == 0) {
            err = ETIMEDOUT;
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (p.revents & POLLNVAL) {
            err = EBADF;
            break;
        }
        // Checked after POLLNVAL, which has its own errno value. Without these tests a dead port
        // would send the loop round until the deadline.
        if (p.revents & (POLLERR | POLLHUP)) {
            err = EIO;
            break;
        }
    }
    return err;
}

// Either the explicit exclusive flag or a running search transaction holds queued frames back and
// limits direct writes to A7 7A frames.
bool search_holds_link() {
    return dali_search_bus_exclusive.load() != 0 || dali_search_transaction_is_active() != 0;
}

// The receive thread. It either reads bytes into the frame receiver or, once a fault is pending,
// closes and reopens the port. Doing both on one thread means no read can be under way on a
// descriptor that recovery closes.
void uart_dali_handle() {
    block_sigalrm();
    while (uart_thread_rx_flag.load()) {
        if (!uart2_recovery.requested.load()) {
            // The descriptor stays valid without a lock: it is replaced on this thread, and a stop
            // joins this thread before closing it.
            const int fd = uart_fd.load();
            // The 200 ms limit bounds how long a stop or a fault marked by a writer goes unnoticed
            // on a quiet line.
            const serial_rx_step w = serial_rx_wait(uart2_recovery, fd, 200);
            if (w.fault) rx_fault(w.fault, w.err);
            if (w.kind != serial_rx_step::READY) continue;
            ssize_t n;
            int err = 0;
            {
                std::lock_guard<std::mutex> lk(uart_rx_mutex);
                n = read(fd, rxbuffer, sizeof rxbuffer);
                // Saved at once, because releasing the lock and later calls may change errno.
                if (n < 0) err = errno;
                if (n > 0) {
                    uart2_recovery.empty_reads = 0;
                    mcu_ota_trace_rx(rxbuffer, static_cast<size_t>(n));
                    if (function_infor.uart2_debug_falg)
                        LOG_DEBUG("uart receive data len ....%d\n%s", static_cast<int>(n),
                                  hex_text(rxbuffer, static_cast<size_t>(n)).c_str());
                    // Bytes are fed one at a time, so a frame may span several reads, and one read
                    // may complete several frames.
                    for (ssize_t i = 0; i < n; ++i) receive_byte_locked(rxbuffer[i]);
                }
            }
            if (n > 0) continue;
            const serial_rx_step got = serial_rx_judge(uart2_recovery, n, err);
            if (got.fault) rx_fault(got.fault, got.err);
            continue;
        }

        // Recovery pending.
        if (mcu_ota_uart_active.load()) mcu_ota_transport_failed();
        uint64_t now = now_ms();
        if (now >= uart2_recovery.retry_after) {
            // Must not block: a stop holds this mutex while it joins this thread, so waiting here
            // would deadlock. If it is taken, for example during the start-up probe, the next pass
            // tries again.
            std::unique_lock<std::mutex> life(uart_lifecycle_mutex, std::try_to_lock);
            if (life.owns_lock()) {
                bool recovered = false;
                {
                    std::lock_guard<std::mutex> rxl(uart_rx_mutex);
                    std::lock_guard<std::mutex> hl(uart_handle_mutex);
                    now = now_ms();
                    // Everything is tested again under the locks, since a stop, an update or
                    // another state change may have come in between.
                    if (uart_thread_rx_flag.load() && uart2_recovery.requested.load() && !mcu_ota_uart_active.load() &&
                        !gDaliCmdFlagObj.upgradeMcuFlag && now >= uart2_recovery.retry_after) {
                        // The old descriptor is closed before the new open. If that open fails,
                        // uart_fd stays -1 and the attempt is scheduled again.
                        int old = uart_fd.exchange(-1);
                        if (old >= 0) close(old);
                        // Half a frame from before the fault must not be joined to bytes from the
                        // reopened port.
                        receive_clear_locked();
                        const int baud = uart2_actual_baud.load();
                        int fd = dali_serial_open(plat_path(UART2_PATH).c_str(), true);
                        int err = fd < 0 ? errno : 0;
                        if (fd >= 0 && UART_Set(fd, baud, 0, 8, 1, 'N') != 0) {
                            err = errno;
                            close(fd);
                            fd = -1;
                        }
                        if (fd >= 0) {
                            uart_fd.store(fd);
                            // Clears the pending mark, so writes pass again and the loop returns
                            // to reading.
                            serial_recovery_reopened(uart2_recovery, now);
                            uartTxFrameSetOta(0);
                            FLOG(HISTORY_TYPE_INFO,
                                 "UART2 transport recovered baud:%d format:8N1 flow:0; awaiting MCU version response",
                                 baud);
                            recovered = true;
                        } else if (const uint32_t attempt = serial_recovery_failed(uart2_recovery, now)) {
                            FLOG(HISTORY_TYPE_INFO, "UART2 recovery failed attempt:%u errno:%d (%s); retry scheduled",
                                 attempt, err, strerror(err));
                        }
                    }
                }
                life.unlock();
                // Sent after all three locks are released: the write path takes uart_handle_mutex
                // itself, and that mutex is not recursive.
                if (recovered) read_mcu_sw_ver();
            }
        }
        sleep_ms(20);
    }
    uart_thread_rx_flag.store(0);
    initUartBaudFlag.store(0);
}

// The parse thread. It takes frames off the receive ring and runs their handlers here, so a slow
// handler does not hold up reading or keep uart_rx_mutex locked.
void uart_dali_parse_handle() {
    block_sigalrm();
    uint8_t frame[FRAME_UART_PAYLOAD];
    frame_ring_bind(FRAME_RING_UART_RX, &parse_waker);
    while (uart_thread_rx_flag.load()) {
        uint16_t len = 0;
        if (uartRxFrameRead(frame, &len) != FRAME_RING_OK) {
            // A stop kicks the waker; the minute is an upper bound after which the flag and the
            // ring are looked at anyway.
            parse_waker.wait_for(std::chrono::seconds(60));
            continue;
        }
        if (function_infor.uart2_debug_falg)
            LOG_DEBUG("[%s]-->uartRxFrameRead:len:%u  %s", "uart_dali_parse_handle", len, hex_text(frame, len).c_str());
        if (len >= 1 && len <= FRAME_UART_PAYLOAD) dali_cmd_handle(frame, len);
    }
}

// The send thread carries one queued frame at a time through its cycle: write, repeat if its type
// asks for it, wait for the acknowledgement, and write again after a pause if the MCU's count was
// short. Passes are about 10 ms apart, so 20 ticks are about 200 ms.
void uart_send_handle() {
    block_sigalrm();
    uint8_t frame[FRAME_UART_PAYLOAD];
    uint16_t len = 0, cmdSum = 0;
    uint8_t cmdType = 0, source = 0;
    int state = SEND_CYCLE_IDLE;
    int tick = 0, idle = 0, sendCount = 0;
    bool paused = false;  // a search held the link on the last pass
    // Each state counts its ticks from its own entry, so every change of state must go through
    // here.
    auto enter = [&](int s) {
        state = s;
        tick = 0;
    };
    frame_ring_bind(FRAME_RING_UART_TX, &send_waker);
    while (uart_thread_tx_flag.load()) {
        // Idle with the in-progress flag down, the pass has nothing to pace: it waits for the next
        // queued frame and takes it at once.
        if (state == SEND_CYCLE_IDLE && idle >= 20 && !paused && !uartTxFramePending() &&
            queued_generation == static_cast<int64_t>(mcu_ota_uart_generation.load()))
            send_waker.wait_for(std::chrono::seconds(60));
        else
            sleep_ms(10);
        // The flag may have dropped during the wait; leaving here keeps a stop from starting
        // another frame.
        if (!uart_thread_tx_flag.load()) break;
        const uint32_t gen = mcu_ota_uart_generation.load();
        // A fault or an update start since the last pass: the frame in hand is dropped rather than
        // sent late into a new situation. The first pass also comes through here, as the copy
        // starts at -1.
        if (queued_generation != static_cast<int64_t>(gen)) {
            queued_generation = gen;
            gDaliCmdFlagObj.uartFrameFlag = 0;
            mcuResFlag.store(0);
            tick = idle = sendCount = 0;
            enter(SEND_CYCLE_IDLE);
        }
        // After the reset above, so an update start drops the current frame and the thread then
        // leaves the ring alone until the update ends.
        if (mcu_ota_uart_active.load()) continue;
        // Queued frames wait while a search has the link to itself. Nothing of the queue is in
        // progress then, so the in-progress flag falls after the usual 20 passes, whatever the
        // cycle was doing: a search can hold the link for many minutes, and deferred replies and
        // the reset clean-up wait on that flag. A frame the cycle still holds raises it again
        // when the search lets go.
        if (search_holds_link()) {
            if (idle < 20 && ++idle >= 20) gDaliCmdFlagObj.uartFrameFlag = 0;
            paused = true;
            continue;
        }
        if (paused) {
            paused = false;
            idle = 0;
            if (state != SEND_CYCLE_IDLE) gDaliCmdFlagObj.uartFrameFlag = 1;
        }
        ++tick;
        switch (state) {
            case SEND_CYCLE_IDLE: {
                uint8_t src = 0;
                if (uartTxFrameReadWithSource(frame, &len, &cmdSum, &cmdType, &src) == FRAME_RING_OK) {
                    idle = 0;
                    // A frame of 600 bytes or more has already left the ring and is discarded; the
                    // next pass reads the following one.
                    if (len < SEND_FRAME_LIMIT) {
                        source = src;
                        gDaliCmdFlagObj.uartFrameFlag = 1;
                        sendCount = 0;
                        enter(SEND_STATUS);
                    }
                    break;
                }
                // The in-progress flag falls only after 20 empty passes, so short gaps between
                // queued frames do not make the link look free.
                if (idle < 20 && ++idle >= 20) gDaliCmdFlagObj.uartFrameFlag = 0;
                break;
            }
            default:
                break;
        }
        // A second switch on the same state, so a frame taken from the ring above is written in
        // this pass and not one tick later.
        switch (state) {
            case SEND_STATUS:
                LOG_INFO("cmdSum :%d,len:%d,cmdType:%d,source:%s", cmdSum, len, cmdType,
                         dali_control_source_name(source));
                // A late acknowledgement of an earlier frame must not count for this one.
                mcuResFlag.store(0);
                // The result needs no check here: a transport error marks a fault, which moves the
                // generation, and the next pass drops the frame.
                uart_dali_write_internal(frame, len, source, 0);
                enter(SEND_SECOND);
                break;
            case SEND_SECOND:
                if (cmdType == 2) {
                    // Type 2 is written twice whatever the MCU answers: the second copy follows
                    // after about 200 ms, or about 2 s when cmdSum is above 64.
                    if (tick >= (cmdSum <= 64 ? 20 : 200)) {
                        uart_dali_write_internal(frame, len, source, 0);
                        enter(SEND_WAITE_STATUS);
                    }
                } else if (cmdType == 1) {
                    // Type 1 is repeated only above 64, after about 300 ms. At 64 or less it waits
                    // about 100 ms and goes on with a single copy.
                    if (cmdSum > 64) {
                        if (tick >= 30) {
                            uart_dali_write_internal(frame, len, source, 0);
                            enter(SEND_WAITE_STATUS);
                        }
                    } else if (tick >= 10) {
                        enter(SEND_WAITE_STATUS);
                    }
                } else {
                    // Other types go straight to the acknowledgement wait.
                    enter(SEND_WAITE_STATUS);
                }
                break;
            case SEND_WAITE_STATUS:
                if (mcuResFlag.exchange(0)) {
                    // The MCU's count covers the frame, so it is done. With cmdSum 64, a count of
                    // 64 ends the cycle and 40 asks for another round.
                    if (mcuCacheLength.load() >= cmdSum) {
                        enter(SEND_CYCLE_IDLE);
                    } else if (sendCount + 1 > 2) {
                        sendCount = 0;
                        enter(SEND_CYCLE_IDLE);
                    } else {
                        ++sendCount;
                        enter(SEND_RETRY_STATUS);
                    }
                } else if (tick >= (cmdType == 2 ? 20 : 10)) {
                    enter(SEND_CYCLE_IDLE);
                }
                break;
            case SEND_RETRY_STATUS:
                // About half a second between a short answer and the next round, which begins
                // again with the full write and repeat sequence.
                if (tick >= 50) enter(SEND_STATUS);
                break;
            default:
                break;
        }
    }
}

// Stops the threads and closes the port; caller holds uart_lifecycle_mutex.
void uart2_stop_workers() {
    // The update is told first, while the threads still run, that its link is going away.
    mcu_ota_transport_failed();
    uart_thread_rx_flag.store(0);
    uart_thread_tx_flag.store(0);
    // The kicks come after the flags are down, so a woken thread sees that it must leave;
    // otherwise a join could wait for up to a minute.
    parse_waker.kick();
    send_waker.kick();
    if (rx_thread.joinable()) rx_thread.join();
    if (parse_thread.joinable()) parse_thread.join();
    if (tx_thread.joinable()) tx_thread.join();
    // The descriptor is closed only after the joins, with the handle lock keeping direct writers
    // from other threads out.
    std::lock_guard<std::mutex> hl(uart_handle_mutex);
    int fd = uart_fd.exchange(-1);
    if (fd >= 0) close(fd);
    serial_recovery_reset(uart2_recovery);
    uartTxFrameSetOta(0);
    initUartBaudFlag.store(0);
}

// Common way out of a failed start; the caller holds uart_lifecycle_mutex. It undoes whatever was
// started, whether or not each thread exists.
int init_fail(const char* stage, int err) {
    FLOG(HISTORY_TYPE_INFO, "UART2 initialization failed stage:%s errno:%d (%s)", stage, err, strerror(err));
    uart2_stop_workers();
    // Set last, because logging and the stop above may have changed errno.
    errno = err;
    return -1;
}

// Reconfigures the open port to baud and resets the receiver; 0 or an errno value.
int configure_at(int baud) {
    std::lock_guard<std::mutex> rxl(uart_rx_mutex);
    std::lock_guard<std::mutex> hl(uart_handle_mutex);
    int fd = uart_fd.load();
    if (fd < 0) return EBADF;
    if (UART_Set(fd, baud, 0, 8, 1, 'N') != 0) return errno;
    // Input received at the old speed is noise at the new one, so both the driver's buffer and a
    // half-built frame are thrown away.
    tcflush(fd, TCIFLUSH);
    receive_clear_locked();
    uart2_actual_baud.store(baud);
    // Lowered after the change, so an answer from the earlier speed does not count for this one.
    initUartBaudFlag.store(0);
    return 0;
}

// A version request every second, three in all; the answer is looked for every millisecond, as
// the MCU answers within one.
void probe_rounds() {
    for (int step = 0; step < 3000; ++step) {
        // Requests go out at steps 0, 1000 and 2000, and the last one still has a full second for
        // its answer.
        if (step % 1000 == 0) read_mcu_sw_ver();
        if (initUartBaudFlag.load()) return;
        sleep_ms(1);
        if (initUartBaudFlag.load()) return;
    }
}

// std::thread reports a failed creation by throwing; this turns it into false so that the start
// can be undone in order.
template <typename F>
bool start_thread(std::thread& t, F f) {
    try {
        t = std::thread(f);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The port could not be opened: a transport fault like any other. The threads start with the
// recovery pending, so the receive thread keeps reopening it with the usual back-off and probes
// the MCU once it is there.
int init_unopened(int err) {
    FLOG(HISTORY_TYPE_INFO, "UART2 initialization failed stage:%s errno:%d (%s)", "open", err, strerror(err));
    {
        std::lock_guard<std::mutex> hl(uart_handle_mutex);
        uart2_actual_baud.store(115200);
        // Marked before the receive thread exists, so its first pass goes to recovery and not to a
        // read on descriptor -1.
        mark_fault_locked("open", err);
    }
    uart_thread_rx_flag.store(1);
    if (!start_thread(rx_thread, uart_dali_handle)) return init_fail("RX-thread", EAGAIN);
    if (!start_thread(parse_thread, uart_dali_parse_handle)) return init_fail("parser-thread", EAGAIN);
    uart_thread_tx_flag.store(1);
    if (!start_thread(tx_thread, uart_send_handle)) return init_fail("TX-thread", EAGAIN);
    // The caller gets a failure although the threads are running; the link may come up later
    // without another init call.
    errno = err;
    return -1;
}

}  // namespace

// Feeds the same receiver as the receive thread, so a byte given here continues whatever frame is
// in progress.
void uart_receive_byte(uint8_t byte) {
    std::lock_guard<std::mutex> lk(uart_rx_mutex);
    receive_byte_locked(byte);
}

void uart_receive_reset() {
    std::lock_guard<std::mutex> lk(uart_rx_mutex);
    receive_clear_locked();
}

// Sets the source for the calling thread only and returns the earlier one, so a caller can put it
// back. Values out of range become UNKNOWN.
uint8_t dali_control_source_set(uint8_t source) {
    uint8_t prev = dali_control_source_g;
    dali_control_source_g = source < DALI_CONTROL_SOURCE_MAX ? source : static_cast<uint8_t>(DALI_CONTROL_SOURCE_UNKNOWN);
    return prev;
}

// The first match wins: the source given, then the thread's own, then the global flags in the
// order sensor, panel, MQTT. A frame sent while both the sensor and MQTT flags are up counts as
// SENSOR.
uint8_t dali_control_source_resolve(uint8_t source) {
    if (source >= DALI_CONTROL_SOURCE_MQTT && source <= DALI_CONTROL_SOURCE_POLL) return source;
    uint8_t own = dali_control_source_g;
    if (own >= DALI_CONTROL_SOURCE_MQTT && own <= DALI_CONTROL_SOURCE_POLL) return own;
    if (gDaliCmdFlagObj.sensorContrlFlag) return DALI_CONTROL_SOURCE_SENSOR;
    if (gDaliCmdFlagObj.panelContrlFlag) return DALI_CONTROL_SOURCE_PANEL;
    if (gDaliCmdFlagObj.mqttContrlFlag) return DALI_CONTROL_SOURCE_MQTT;
    return DALI_CONTROL_SOURCE_UNKNOWN;
}

const char* dali_control_source_name(uint8_t source) {
    switch (source) {
        case DALI_CONTROL_SOURCE_MQTT: return "MQTT";
        case DALI_CONTROL_SOURCE_SENSOR: return "SENSOR";
        case DALI_CONTROL_SOURCE_PANEL: return "PANEL";
        case DALI_CONTROL_SOURCE_AUTOMATION: return "AUTOMATION";
        case DALI_CONTROL_SOURCE_BIORHYTHM: return "BIORHYTHM";
        case DALI_CONTROL_SOURCE_BACNET: return "BACNET";
        case DALI_CONTROL_SOURCE_POLL: return "POLL";
        default: return "DEFAULT";
    }
}

// Any nonzero argument counts as on. This takes no lock, so a frame already being written still
// finishes.
void dali_search_bus_exclusive_set(int active) { dali_search_bus_exclusive.store(active ? 1 : 0); }

int dali_search_bus_exclusive_is_active() { return dali_search_bus_exclusive.load(); }

int uart_mcu_ota_is_active() { return mcu_ota_uart_active.load() ? 1 : 0; }

// The one way out to the port. It returns size when the whole frame went out, 0 when the frame is
// empty or held back on purpose, and -1 with errno on refusal or failure. Callers must therefore
// not read 0 as sent.
int uart_dali_write_internal(const uint8_t* frame, uint16_t size, uint8_t source, int ota_write) {
    // Held from the checks to the last byte, so frames from different threads cannot mix and the
    // state checked cannot change midway.
    std::unique_lock<std::mutex> lk(uart_handle_mutex);
    const int fd = uart_fd.load();
    if (fd < 0) {
        errno = ENODEV;
        return -1;
    }
    // Refused until recovery has reopened the port, even though the old descriptor may still be
    // open.
    if (uart2_recovery.requested.load()) {
        errno = EAGAIN;
        return -1;
    }
    if (ota_write) {
        if (!mcu_ota_uart_active.load()) {
            errno = EBUSY;
            return -1;
        }
    } else if (mcu_ota_uart_active.load() ||
               (queued_generation != -1 && queued_generation != static_cast<int64_t>(mcu_ota_uart_generation.load()))) {
        // Also reached by the send thread when a fault or an update came after its last generation
        // check: its frame is out of date.
        errno = EBUSY;
        return -1;
    }
    const uint8_t src = dali_control_source_resolve(source);
    // Comes before the null test, so an empty frame with a null pointer is accepted as nothing to
    // do.
    if (size == 0) return 0;
    if (!frame) {
        errno = EINVAL;
        return -1;
    }
    // During a search other frames are dropped, not queued, and reported as 0; the size test keeps
    // frame[1] within the buffer.
    if (search_holds_link() && !(size >= 2 && frame[0] == 0xA7 && frame[1] == 0x7A)) return 0;
    if (src == DALI_CONTROL_SOURCE_POLL) {
        // Background polls give way to everything else: a waiting or running queued frame, or any
        // control flag, withholds the poll and returns 0.
        if (!get_gateway_poll() || !poll_background_ready() || uartTxFramePending() || gDaliCmdFlagObj.mqttContrlFlag ||
            gDaliCmdFlagObj.uartFrameFlag || gDaliCmdFlagObj.sensorContrlFlag || gDaliCmdFlagObj.panelContrlFlag)
            return 0;
    }
    if (src >= DALI_CONTROL_SOURCE_MQTT && src <= DALI_CONTROL_SOURCE_BACNET && size >= 8 && frame[0] == 0xA3 &&
        frame[1] == 0x3A && frame[2] == 0x1F && frame[7] <= 4) {
        // A control command from one of these sources is noted and stops a running poll. This
        // happens before the write, so it holds even if the write then fails.
        poll_control_activity(now_ms());
        gateway_poll_request_abort();
    }
    const bool marked = size >= 4 && frame[0] == 0xA3 && frame[1] == 0x3A && frame[2] == 0x1F && frame[3] == 0x02;

    size_t written = 0;
    const int err = write_with_deadline(fd, frame, size, &written);
    if (err == 0) {
        // The lock is released before the traces and log lines, so slow logging does not keep
        // other writers waiting.
        lk.unlock();
        if (ota_write) {
            mcu_ota_trace_tx(frame, written, size, size, 0);
            return size;
        }
        write_trace(frame, size, src);
        if (marked) {
            // Frames of 64 bytes or more are logged with their source but without the hex text.
            std::string text = size < 64 ? hex_text(frame, size) : std::string();
            FLOG(HISTORY_TYPE_UART2_W, "[src:%s]%s", dali_control_source_name(src), text.c_str());
        }
        return size;
    }
    // Traced while the handle lock is still held, so an update ending at the same time cannot
    // close the trace in between.
    if (ota_write) mcu_ota_trace_tx(frame, written, size, -1, err);
    // Any failure, a timeout included, counts as a transport fault, since part of the frame may
    // already be on the line. The receive thread then reopens the port.
    mark_fault_locked("write", err);
    lk.unlock();
    FLOG(HISTORY_TYPE_INFO, "DALI UART write failed fd:%d,source:%s,written:%u/%u,errno:%d (%s)", fd,
         dali_control_source_name(src), static_cast<unsigned>(written), static_cast<unsigned>(size), err,
         strerror(err));
    // Restored after logging, because callers read errno for the reason.
    errno = err;
    return -1;
}

// Uses the calling thread's source if one is set and otherwise derives it from the global control
// flags.
int uart_dali_write(const uint8_t* frame, uint16_t size) {
    uint8_t own = dali_control_source_g;
    uint8_t src = (own >= DALI_CONTROL_SOURCE_MQTT && own <= DALI_CONTROL_SOURCE_POLL) ? own
                                                                                      : dali_control_source_resolve(0);
    return uart_dali_write_internal(frame, size, src, 0);
}

int uart_dali_write_with_source(const uint8_t* frame, uint16_t size, uint8_t source) {
    return uart_dali_write_internal(frame, size, source, 0);
}

// Lets through only frames longer than 12 bytes that start with A7 7A and carry 03 01 or FE as the
// bytes after them. The length test comes before the reads of frame[2] and frame[3].
int uart_mcu_ota_write(const uint8_t* frame, uint16_t size) {
    if (!frame || size <= 12 || frame[0] != 0xA7 || frame[1] != 0x7A ||
        !((frame[2] == 0x03 && frame[3] == 0x01) || frame[2] == 0xFE)) {
        errno = EINVAL;
        return -1;
    }
    return uart_dali_write_internal(frame, size, DALI_CONTROL_SOURCE_UNKNOWN, 1);
}

// Takes or gives back the link for an MCU update. Its state changes happen under the handle lock,
// so no ordinary frame is halfway out when the update gets the link.
int uart_mcu_ota_exclusive(int enable) {
    std::lock_guard<std::mutex> hl(uart_handle_mutex);
    if (enable) {
        if (uart_fd.load() < 0 || uart2_recovery.requested.load()) {
            errno = ENODEV;
            return -1;
        }
        // An update may not start on top of another one or during a search or a deletion; the
        // caller gets EBUSY and nothing has changed.
        if (mcu_ota_uart_active.load() || mqttSearchBusFlag != 0 || gDaliCmdFlagObj.onlineSearchDevice ||
            gDaliCmdFlagObj.deleteHandleFlag || search_holds_link()) {
            errno = EBUSY;
            return -1;
        }
        // A trace that cannot be opened is logged, and the update goes ahead without it.
        if (mcu_ota_trace_begin(uart2_actual_baud.load()) != 0) {
            int e = errno;
            FLOG(HISTORY_TYPE_INFO, "MCU OTA trace open failed path:%s errno:%d (%s)", "/DALI/log/mcuota.log", e,
                 strerror(e));
        }
        // Makes the send thread drop the frame it is working on, so it is not resumed after the
        // update.
        mcu_ota_uart_generation.fetch_add(1);
        mcu_ota_uart_active.store(1);
        uartTxFrameSetOta(1);
        return 0;
    }
    // With a fault pending the queue switch stays on; the reopen turns it off once the port works
    // again.
    if (!uart2_recovery.requested.load()) uartTxFrameSetOta(0);
    // exchange makes a second release harmless: only the call that finds the flag set ends the
    // trace.
    const bool was = mcu_ota_uart_active.exchange(0) != 0;
    if (was && mcu_ota_trace_end() != 0) {
        int e = errno;
        FLOG(HISTORY_TYPE_INFO, "MCU OTA trace write/close failed path:%s errno:%d (%s)", "/DALI/log/mcuota.log", e,
             strerror(e));
    }
    return 0;
}

// Goes out directly and not through the send ring, so it works during the probe, before the send
// thread exists. The return tells only whether the request was written; the answer arrives on the
// receive path.
int read_mcu_sw_ver() {
    static const uint8_t payload[7] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02};
    // Seven payload bytes and ten of framing.
    uint8_t frame[17];
    mcu_frame_pack(0xA7, 0x7A, 0xFE82, payload, sizeof payload, frame, sizeof frame);
    return uart_dali_write(frame, sizeof frame);
}

namespace {
uint64_t ota_monotonic_ms() { return now_ms(); }

void mcu_ota_log(const char* event, uint16_t cmd, uint32_t seq, const char* detail) {
    mcu_ota_trace_event(event, cmd, seq, detail);
    // Null texts are replaced by empty ones, since printing a null pointer with %s is undefined.
    FLOG(HISTORY_TYPE_INFO, "MCU OTA %s cmd:%04X seq:%u %s", event ? event : "", cmd, seq, detail ? detail : "");
}
}  // namespace

int mcu_ota_gateway_start(const char* path, const char* version) {
    mcu_ota_link_ops ops{};
    ops.monotonic_ms = ota_monotonic_ms;
    ops.exclusive = uart_mcu_ota_exclusive;
    ops.write = uart_mcu_ota_write;
    ops.log = mcu_ota_log;
    // Bus type 4 is passed on as 4 and every other board type as 1.
    return mcu_ota_start(path, version, board_common_infor.boardBusType == 4 ? 4 : 1, &ops);
}

int dali_serial_open(const char* path, bool nonblocking) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps the open itself from waiting for a carrier signal, and O_NOCTTY keeps the
    // port from becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || nonblocking) return fd;
    int flags = fcntl(fd, F_GETFL);
    // Callers that did not ask for non-blocking get a blocking descriptor; if the flag cannot be
    // changed, the port is closed and the first errno is kept.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Applies the settings, reads them back and compares. On a failure after the old settings were
// read, it tries to put them back, so the port is not knowingly left half changed. flow is 0 for
// none, 1 for RTS/CTS and 2 for XON/XOFF.
int dali_serial_configure(int fd, const dali_serial_settings* requested, dali_serial_settings* actual) {
    speed_t code = 0;
    if (!requested || fd < 0 || !speed_code(requested->baud, &code) || requested->flow < 0 || requested->flow > 2 ||
        (requested->stop_bits != 1 && requested->stop_bits != 2) || requested->data_bits < 5 ||
        requested->data_bits > 8) {
        errno = EINVAL;
        return -1;
    }
    // Lower case is accepted: 'n' is 110, and 110 - 32 is 78, 'N'.
    char parity = static_cast<char>(requested->parity >= 'a' ? requested->parity - 32 : requested->parity);
    if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'S') {
        errno = EINVAL;
        return -1;
    }
    termios old{};
    if (tcgetattr(fd, &old) != 0) return -1;
    termios t = old;
    // All input, output and local processing off: the frames are binary, and echo, line editing or
    // CR/LF translation would change them.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    // CREAD turns the receiver on, and CLOCAL ignores the modem lines, so a missing carrier does
    // not count as a hangup.
    t.c_cflag |= size_bits(requested->data_bits) | CREAD | CLOCAL;
    if (requested->flow == 1) t.c_cflag |= CRTSCTS;
    // Software flow control takes 0x11 and 0x13 out of the data. The MCU link, whose frames end in
    // 0D 13, passes flow 0.
    if (requested->flow == 2) {
        t.c_iflag |= IXON | IXOFF | IXANY;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    if (parity != 'N') {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
        if (parity == 'O') t.c_cflag |= PARODD;
        // PARENB with CMSPAR and without PARODD is space parity; with PARODD it would be mark,
        // which can be reported below but not requested.
        if (parity == 'S') t.c_cflag |= CMSPAR;
    }
    if (requested->stop_bits == 2) t.c_cflag |= CSTOPB;
    // With both at 0 a read returns at once with what is there, possibly nothing, which is why the
    // receive step has to judge empty reads.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        int e = errno;
        tcsetattr(fd, TCSANOW, &old);
        errno = e;
        return -1;
    }
    // tcsetattr succeeds if it could apply any of the changes, so only a read-back shows whether
    // all of them took.
    termios rb{};
    if (tcgetattr(fd, &rb) != 0) {
        int e = errno;
        tcsetattr(fd, TCSANOW, &old);
        errno = e;
        return -1;
    }
    // Limited to the control bits chosen here; others may differ by driver without failing the
    // check.
    const tcflag_t cmask = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
    bool same = cfgetispeed(&rb) == code && cfgetospeed(&rb) == code && (rb.c_cflag & cmask) == (t.c_cflag & cmask) &&
                rb.c_iflag == t.c_iflag && rb.c_oflag == 0 && rb.c_lflag == 0 && rb.c_cc[VMIN] == 0 &&
                rb.c_cc[VTIME] == 0 &&
                (requested->flow != 2 || (rb.c_cc[VSTART] == 0x11 && rb.c_cc[VSTOP] == 0x13));
    // Filled in before the verdict, so after a mismatch the caller can still log what the driver
    // really uses.
    if (actual) {
        actual->baud = speed_baud(cfgetospeed(&rb));
        actual->data_bits = size_from_bits(rb.c_cflag);
        actual->stop_bits = (rb.c_cflag & CSTOPB) ? 2 : 1;
        if (!(rb.c_cflag & PARENB))
            actual->parity = 'N';
        else if (rb.c_cflag & CMSPAR)
            actual->parity = (rb.c_cflag & PARODD) ? 'M' : 'S';
        else
            actual->parity = (rb.c_cflag & PARODD) ? 'O' : 'E';
        actual->flow = (rb.c_cflag & CRTSCTS) ? 1 : ((rb.c_iflag & (IXON | IXOFF)) ? 2 : 0);
    }
    if (!same) {
        tcsetattr(fd, TCSANOW, &old);
        // Tells a refused setting apart from an I/O error of the calls above.
        errno = EPROTO;
        return -1;
    }
    return 0;
}

int UART_Set(int fd, int speed, int flow, int databits, int stopbits, char parity) {
    dali_serial_settings req{speed, flow, databits, stopbits, parity};
    // Starts as zeros, so a failure before the read-back is logged with speed 0 and '?' for the
    // parity.
    dali_serial_settings got{0, 0, 0, 0, 0};
    int r = dali_serial_configure(fd, &req, &got);
    int e = errno;
    if (r == 0) {
        FLOG(HISTORY_TYPE_INFO, "UART2 configuration verified baud:%d format:%d%c%d flow:%d", got.baud, got.data_bits,
             got.parity, got.stop_bits, got.flow);
        return 0;
    }
    FLOG(HISTORY_TYPE_INFO,
         "UART2 configuration failed requested:%d/%d%c%d flow:%d readback:%d/%d%c%d flow:%d errno:%d (%s)", speed,
         databits, parity, stopbits, flow, got.baud, got.data_bits, got.parity ? got.parity : '?', got.stop_bits,
         got.flow, e, strerror(e));
    errno = e;
    return -1;
}

// Opens the port, starts the receive and parse threads, probes the MCU at 115200 and then 1500000,
// and starts the send thread last. The lifecycle mutex is held throughout, so a silent MCU can
// keep a second caller or a stop waiting for six seconds or more.
int uart2_dali_init() {
    std::lock_guard<std::mutex> life(uart_lifecycle_mutex);
    // Already running: a repeated call only reports the state and restarts nothing. EAGAIN means
    // recovery is pending, 0 that the MCU has answered, and ETIMEDOUT that it is still silent.
    if (rx_thread.joinable() && parse_thread.joinable() && tx_thread.joinable()) {
        if (uart2_recovery.requested.load()) {
            errno = EAGAIN;
            return -1;
        }
        if (initUartBaudFlag.load()) return 0;
        errno = ETIMEDOUT;
        return -1;
    }
    // Some parts of an earlier start are left; they are stopped first, because assigning to a
    // joinable std::thread would end the process.
    if (uart_fd.load() >= 0 || rx_thread.joinable() || parse_thread.joinable() || tx_thread.joinable())
        uart2_stop_workers();

    int fd = dali_serial_open(plat_path(UART2_PATH).c_str(), true);
    if (fd < 0) return init_unopened(errno);
    uart_fd.store(fd);
    if (int e = configure_at(115200)) return init_fail("configure-115200", e);

    // Raised before the threads start, as their loops would otherwise end at once.
    uart_thread_rx_flag.store(1);
    if (!start_thread(rx_thread, uart_dali_handle)) return init_fail("RX-thread", EAGAIN);
    if (!start_thread(parse_thread, uart_dali_parse_handle)) return init_fail("parser-thread", EAGAIN);

    // Both threads must be up by now, as the answer comes in through them. Queued frames stay in
    // the ring until the speed is settled.
    probe_rounds();
    if (!initUartBaudFlag.load()) {
        FLOG(HISTORY_TYPE_INFO, "UART2 MCU response timeout baud:115200; trying 1500000");
        // If the MCU is silent here too, the port stays at 1500000, and a later recovery reopens
        // it at that speed.
        if (int e = configure_at(1500000)) return init_fail("configure-1500000", e);
        probe_rounds();
    }
    if (!uart_thread_rx_flag.load()) return init_fail("RX-stopped", EIO);

    uart_thread_tx_flag.store(1);
    if (!start_thread(tx_thread, uart_send_handle)) return init_fail("TX-thread", EAGAIN);

    if (initUartBaudFlag.load() && !uart2_recovery.requested.load()) {
        FLOG(HISTORY_TYPE_INFO, "UART2 MCU communication ready baud:%d version:%s", uart2_actual_baud.load(),
             board_common_infor.mcu_s_ver);
        return 0;
    }
    FLOG(HISTORY_TYPE_INFO, "UART2 MCU communication unconfirmed at 115200/1500000; port open, RX/TX retained for recovery");
    // Returns a failure but leaves the port and threads running, so an MCU that starts late can
    // still be heard.
    errno = ETIMEDOUT;
    return -1;
}

void uart2_dali_stop() {
    std::lock_guard<std::mutex> life(uart_lifecycle_mutex);
    uart2_stop_workers();
}

void dali_gloable_init() {
    // These set-up calls come before the UART starts, whose threads use the frame rings as soon as
    // they run.
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    public_bus_device_init();
    // A failed port is logged and start-up goes on, so the second port is tried whatever happened
    // to the first.
    if (uart2_dali_init() != 0) FLOG(HISTORY_TYPE_INFO, "DALI startup: UART2/MCU not ready; network services remain available");
    if (uart7_dali_init() != 0) FLOG(HISTORY_TYPE_INFO, "DALI startup: UART7 monitor unavailable");
}
