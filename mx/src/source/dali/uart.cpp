// MCU serial link of the single-bus program.
#include "uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "dali_cmd.h"
#include "dali_dispatch.h"
#include "dali/mcu_frame.h"
#include "emergency/emergency.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_decode.h"
#include "device/device_config.h"
#include "device/device_duplicate.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

// Moves frames between the MCU's serial port and the program's rings on two threads. The receive
// thread feeds port bytes to the frame receiver, queues accepted frames and, in the same loop,
// drains them into the dispatcher. The send thread takes frames from the transmit ring and paces
// them by mcuResFlag and mcuCacheLength, while direct writes bypass that pacing. A memory-bank
// query that went out whole gets a table entry, which its reply or its deadline clears.
// uart_write_mutex covers writes, that table and the closing of an open port. The dispatcher's
// sinks must be set before the threads start, and both threads must be joined before the wake pipe
// closes.
dali_cmd_filed_t* g_DaliCmdFiled = nullptr;
std::atomic<uint8_t> mcuResFlag{0};
std::atomic<uint16_t> mcuCacheLength{0};

namespace {

constexpr uint16_t kRxMinLen = 2, kRxMaxLen = 127;
constexpr size_t kFrameMax = 1500;
constexpr uint64_t kLogWindowMs = 10000;
constexpr uint64_t kBankSpacingMs = 5000;
constexpr int kWriteWaitMs = 1000;  // a port that takes no bytes for this long fails the write

std::mutex uart_write_mutex;  // every write, the generation and the bank-query table
// -1 means no open port: writes then fail with EBADF and the receive thread keeps trying to
// reopen.
std::atomic<int> g_fd{-1};
std::string g_device;
std::atomic<bool> g_run{false};
std::thread g_rx_thread, g_tx_thread;
// Wake pipe for shutdown. The byte written by uart_dali_stop is never read, so the read end stays
// readable and wakes both threads, not just the first one to look.
int g_wake[2] = {-1, -1};

// Counts write attempts, failed ones included; calls refused for their arguments do not count.
uint32_t uart_tx_generation = 0;
dali_bank_query_t uart_bank_queries[UART_BANK_QUERY_SLOTS];
// End of the deferral that stands in for queries the full table could not hold; 0 means none.
uint64_t uart_bank_overflow_until_ms = 0;
uint64_t uart_bank_last_reply_log_ms = 0;
uint32_t tx_fail_total = 0;
uint64_t tx_fail_last_log_ms = 0;
bool tx_fail_logged = false;

// Receiver: owned by the receive thread.
mcu_start_pair g_pairs[8];
size_t g_pair_count = 0;
mcu_rx_t g_rx;
std::atomic<uint32_t> rx_drop_total{0};
uint64_t rx_drop_last_log_ms = 0;
bool rx_drop_logged = false;

std::atomic<uint64_t (*)()> g_clock{nullptr};

// Returns 0 when the clock cannot be read. Callers treat 0 as "time unknown", so nothing expires
// on it.
uint64_t uart_bank_monotonic_ms() {
    if (auto c = g_clock.load()) return c();
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // For example 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

mcu_rx_policy rx_policy() {
    return mcu_rx_policy{g_pairs, g_pair_count, kRxMinLen, kRxMaxLen, true, true};
}

// First drop always, then at most one line per window; an unreadable clock writes only the first.
bool rate_limit(bool& logged, uint64_t& last, uint64_t now) {
    if (!logged) {
        logged = true;
        last = now;
        return true;
    }
    // With a line written at 1000 ms, calls up to 10999 stay silent and the one at 11000 writes
    // again.
    if (now == 0 || now - last < kLogWindowMs) return false;
    last = now;
    return true;
}

void uart_log_rx_drop(const char* reason, uint16_t cmd, uint16_t len, uint16_t crc_rx, uint16_t crc_calc) {
    // Counted before the rate limit, so the total in the next written line includes the drops that
    // were not logged.
    const uint32_t total = ++rx_drop_total;
    if (!rate_limit(rx_drop_logged, rx_drop_last_log_ms, uart_bank_monotonic_ms())) return;
    FLOG(HISTORY_TYPE_DEVICE, "[UART][RX_DROP] reason:%s cmd:%04X len:%u crc:%04X/%04X total:%u", reason, cmd,
         len, crc_rx, crc_calc, total);
}

// Expires timed-out queries; 1 when a query remains active or a deferral has not passed.
int uart_bank_expire_locked(uint64_t now) {
    // The caller must hold uart_write_mutex. It is not recursive, so this function must not lock
    // it itself.
    int busy = 0;
    for (auto& q : uart_bank_queries) {
        if (!q.active) continue;
        // With an unreadable clock (0) entries stay active and the result stays busy, rather than
        // expiring on a bogus time.
        if (now != 0 && now >= q.deadline_ms) {
            FLOG(HISTORY_TYPE_DEVICE,
                 "[POLL][BANK_TIMEOUT] addr:%u type:%02X bank:%02X wait_ms:%llu limit_ms:%llu counted:0",
                 q.address >> 1, q.type, q.bank, static_cast<unsigned long long>(now - q.started_ms),
                 static_cast<unsigned long long>(q.deadline_ms - q.started_ms));
            // Frees the slot, so a late reply finds no entry to complete. The address is logged
            // without its low bit: 0x0B is shown as 5.
            q.active = 0;
            continue;
        }
        busy = 1;
    }
    if (uart_bank_overflow_until_ms != 0) {
        if (now != 0 && now >= uart_bank_overflow_until_ms)
            uart_bank_overflow_until_ms = 0;
        else
            busy = 1;
    }
    return busy;
}

void register_bank_query_locked(const uint8_t* frame) {
    const uint64_t now = uart_bank_monotonic_ms();
    // Expiring first frees slots and drops stale deadlines, which would otherwise push the new
    // deadline out.
    uart_bank_expire_locked(now);
    // Deadlines are chained, not parallel: each query gets 5000 ms after the latest deadline still
    // pending. Three queries sent at 1000 ms expire at 6000, 11000 and 16000.
    uint64_t latest = now;
    for (const auto& q : uart_bank_queries)
        if (q.active && q.deadline_ms > latest) latest = q.deadline_ms;
    if (uart_bank_overflow_until_ms > latest) latest = uart_bank_overflow_until_ms;
    const uint64_t deadline = latest + kBankSpacingMs;
    // The payload starts at byte 6: type, bank, offset, count, address. The table entry puts the
    // address first, hence p[4] ahead of p[0].
    const uint8_t* p = frame + 6;
    for (auto& q : uart_bank_queries) {
        if (q.active) continue;
        q = dali_bank_query_t{1, p[4], p[0], p[1], p[2], p[3], now, deadline};
        return;
    }
    // No free slot: the query has already gone out but is not tracked, so only the busy state is
    // prolonged. The new value includes any earlier deferral and so never shortens it.
    uart_bank_overflow_until_ms = deadline;
    FLOG(HISTORY_TYPE_DEVICE, "[POLL][BANK_QUEUE_FULL] addr:%u type:%02X defer_ms:%llu counted:0", p[4] >> 1, p[0],
         static_cast<unsigned long long>(deadline - now));
}

bool is_bank_query(const uint8_t* f, uint16_t size) {
    // Two start bytes, two command bytes, a length of 5, five payload bytes and four trailing
    // bytes make 15. Byte 9 is the count; a query for zero bytes is not tracked.
    return size == 15 && f[2] == 0x70 && f[3] == 0x92 && f[4] == 0 && f[5] == 5 && (f[6] == 0x34 || f[6] == 0x35) &&
           f[9] != 0;
}

// Takes a frame as the receive ring delivers it, without start bytes: command at 0-1, length at
// 2-3, payload from 4. Takes the write lock itself, so it must not be called with that lock held.
void complete_bank_query(const uint8_t* frame, uint16_t size) {
    if (size < 8) return;
    const uint16_t L = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    // The payload must hold the four key bytes and lie wholly inside the frame; otherwise the
    // table is left untouched.
    if (L < 4 || static_cast<size_t>(L) + 4 > size) return;
    const uint8_t* p = frame + 4;
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    dali_bank_query_t* best = nullptr;
    for (auto& q : uart_bank_queries) {
        // A reply carries address, type, bank, offset in that order, unlike the query, which puts
        // its address last.
        if (!q.active || q.address != p[0] || q.type != p[1] || q.bank != p[2] || q.offset != p[3]) continue;
        // The reply must carry the requested bytes after its four key bytes: a count of 8 needs a
        // length of at least 12. A shorter one leaves the query outstanding until its deadline.
        if (L < q.count + 4) continue;
        // Identical queries may be outstanding together. One reply completes only the oldest, so
        // each needs its own.
        if (!best || q.started_ms < best->started_ms) best = &q;
    }
    if (!best) return;
    best->active = 0;
    const uint64_t now = uart_bank_monotonic_ms();
    // Guards the unsigned subtraction: a clock that reads 0 now would otherwise give a huge wait.
    const uint64_t wait = now >= best->started_ms ? now - best->started_ms : 0;
    // Only replies that took 500 ms or more are logged, at most one per 10 s window.
    if (wait >= 500 && (uart_bank_last_reply_log_ms == 0 || now - uart_bank_last_reply_log_ms >= kLogWindowMs)) {
        uart_bank_last_reply_log_ms = now;
        FLOG(HISTORY_TYPE_DEVICE, "[POLL][BANK_REPLY] addr:%u kind:%s wait_ms:%llu action:query_complete",
             best->address >> 1, best->type == 0x35 ? "alarm" : "energy", static_cast<unsigned long long>(wait));
    }
}

void trace_frame(const char* func, int line, const uint8_t* f, uint16_t size) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    const std::string s = hex_text(f, size);
    printf("[%02d-%02d %02d:%02d:%02d:%d][%s][%d]:%s\n", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000), func, line, s.c_str());
}

// Returns a descriptor the caller must close, or -1 with nothing left open.
int open_port(const char* device) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror("Can't Open Serial Port");
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        perror("SetupSerial 1");
        close(fd);
        return -1;
    }
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // Eight data bits, no parity, one stop bit and no hardware flow control.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Switches off input translation and software flow control, which would alter or swallow bytes
    // of binary frames.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    // With VMIN and VTIME at 0 a read never waits for more bytes; select does the waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        printf("com set error!\n");
        close(fd);
        return -1;
    }
    // The descriptor stays non-blocking: reads follow select, and writes wait with poll so that
    // a port whose peer stopped reading fails the write instead of holding the write lock.
    return fd;
}

// A hung-up port (the peer went away) is closed and opened again once a second.
void handle_hangup(int fd) {
    int expected = fd;
    // Only the caller that swaps the descriptor out goes on to close it, so it cannot be closed
    // twice.
    if (!g_fd.compare_exchange_strong(expected, -1)) return;
    {
        // A writer may already have loaded this descriptor. Waiting for its lock keeps the number
        // from being closed, and perhaps reused, in the middle of its write.
        std::lock_guard<std::mutex> lock(uart_write_mutex);
        close(fd);
    }
    FLOG(HISTORY_TYPE_DEVICE, "[UART][HANGUP] port:%s action:reopen", g_device.c_str());
    // Drops a half-assembled frame, so its start is not joined to bytes from the reopened port.
    mcu_rx_reset(g_rx);
}

void try_reopen() {
    const int fd = open_port(g_device.c_str());
    if (fd >= 0) {
        g_fd = fd;
        FLOG(HISTORY_TYPE_DEVICE, "[UART][REOPEN] port:%s", g_device.c_str());
    }
}

void uart_dali_handle() {
    uint8_t rxbuffer[kFrameMax];
    while (g_run) {
        const int fd = g_fd.load();
        if (fd < 0) {
            pollfd w{g_wake[0], POLLIN, 0};
            // Waits out the retry second, but the wake pipe ends it early; hence the second look
            // at g_run before reopening.
            poll(&w, 1, 1000);
            if (g_run) try_reopen();
            continue;
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        FD_SET(g_wake[0], &rd);
        // Set afresh on each pass, like the descriptor set, because select may change both.
        timeval tv{1, 0};
        const int r = select((fd > g_wake[0] ? fd : g_wake[0]) + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0) {
            if (errno != EINTR) {
                LOG_INFO("uart select failed,errno:%d", errno);
                // Keeps a lasting select error from spinning the thread.
                usleep(10000);
            }
            continue;
        }
        if (r > 0 && FD_ISSET(fd, &rd)) {
            const ssize_t n = read(fd, rxbuffer, sizeof rxbuffer);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) uart_dali_receive_byte(rxbuffer[i]);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Reached when the read returns 0 although select reported the port ready, or on
                // an error other than an interruption or an empty port.
                handle_hangup(fd);
            }
        }
        // Up to 1500 bytes are fed in before this drain, so the ring has to hold the frames of one
        // whole read; what does not fit is counted as rx_queue_full.
        uart_dali_drain_rx();
    }
}

// ---- send thread ----------------------------------------------------------------------------

// Steps of the sender: one queued frame at a time, paced by the MCU's acknowledgements.
enum send_step_e : uint8_t {
    SEND_TAKE = 0,      // take the next frame from the transmit ring
    SEND_WRITE = 1,     // write it
    SEND_REPEAT = 2,    // wait, and write a scene batch (cmdType 2) a second time
    SEND_WAIT_ACK = 3,  // wait for the acknowledgement and its free room
    SEND_BACKOFF = 4,   // no room: wait, then write the frame again
};

struct sender_t {
    uint8_t frame[kFrameMax];
    uint16_t size = 0;
    // Compared with the room the MCU reports; it also selects the waiting times.
    uint16_t cmdSum = 0;
    uint8_t cmdType = 0;
    uint8_t state = SEND_TAKE;
    // Counts passes, not milliseconds. Passes are about 10 ms apart, so 50 is roughly half a
    // second.
    uint16_t tick = 0;
    uint16_t backoff = 0;
    // Empty looks at the transmit ring in a row; stops at 20.
    uint16_t idle = 0;
    uint8_t sendCount = 0;  // refusals of the frame in hand
};

// Does at most one step per call and never sleeps; uart_send_handle supplies the spacing that
// gives the tick limits their meaning.
void send_pass(sender_t& s) {
    auto& f = gDaliCmdFlagObj;
    switch (s.state) {
        case SEND_TAKE: {
            uint16_t size = 0, cmdSum = 0;
            uint8_t cmdType = 0;
            if (uartTxFrameRead(s.frame, &size, &cmdSum, &cmdType) == FRAME_RING_OK && size > 0 && size < kFrameMax) {
                s.size = size;
                s.cmdSum = cmdSum;
                s.cmdType = cmdType;
                s.sendCount = 0;  // refusals count per frame
                s.idle = 0;
                f.uartFrameFlag = 1;
                s.state = SEND_WRITE;
            } else if (s.idle < 20 && ++s.idle >= 20) {
                // Cleared only after 20 empty takes, about 200 ms, so short gaps between queued
                // frames do not make the flag flicker.
                f.uartFrameFlag = 0;
            }
            break;
        }
        case SEND_WRITE:
            LOG_DEBUG("cmdSum :%d,len:%d,cmdType:%d", s.cmdSum, s.size, s.cmdType);
            uart_dali_write(s.frame, s.size);
            s.tick = 0;
            s.state = SEND_REPEAT;
            break;
        case SEND_REPEAT:
            ++s.tick;
            if (s.cmdType == 2) {
                // About 2 s for a cmdSum up to 64 and 3 s above that, before the second write.
                if (s.tick >= (s.cmdSum <= 64 ? 200 : 300)) {
                    uart_dali_write(s.frame, s.size);
                    s.tick = 0;
                    s.state = SEND_WAIT_ACK;
                }
            } else if (s.cmdType == 1) {
                // A cmdSum of 1 waits 5 passes, 40 waits 10 and 65 waits 50: about 50, 100 and 500
                // ms.
                if (s.tick >= (s.cmdSum == 1 ? 5 : s.cmdSum <= 64 ? 10 : 50)) {
                    s.tick = 0;
                    s.state = SEND_WAIT_ACK;
                }
            } else {
                s.tick = 0;
                s.state = SEND_WAIT_ACK;
            }
            break;
        case SEND_WAIT_ACK: {
            ++s.tick;
            // The exchange reads and clears the flag in one step, so an acknowledgement is used
            // once.
            if (mcuResFlag.exchange(0)) {
                // With enough room the state does not change: counting restarts, and the next
                // frame is taken only after the full limit has passed since the acknowledgement.
                s.tick = 0;
                const uint16_t room = mcuCacheLength.load();
                if (room < s.cmdSum) {
                    // A cmdSum of 80 against a room of 40 is a refusal. The first one leads to a
                    // backoff and a rewrite, the second drops the frame so that it cannot block
                    // those behind it.
                    if (++s.sendCount >= 2) {
                        FLOG(HISTORY_TYPE_DEVICE, "[UART][TX_DROP] cmd:%04X len:%u cmdSum:%u room:%u refused:%u",
                             s.size >= 4 ? (s.frame[2] << 8 | s.frame[3]) : 0, s.size, s.cmdSum, room, s.sendCount);
                        s.sendCount = 0;
                        s.state = SEND_TAKE;
                        break;
                    }
                    s.backoff = 0;
                    s.state = SEND_BACKOFF;
                    break;
                }
            }
            // Also the way out when no acknowledgement comes: the sender moves on after about 2, 3
            // or 5 s for cmdType 2, and after about 100 ms otherwise.
            const uint16_t limit =
                s.cmdType == 2 ? (s.cmdSum <= 64 ? 200 : s.cmdSum <= 128 ? 300 : 500) : 10;
            if (s.tick >= limit) s.state = SEND_TAKE;
            break;
        }
        case SEND_BACKOFF:
            // About 500 ms, then the same frame again. sendCount survives the rewrite because only
            // SEND_TAKE clears it.
            if (++s.backoff >= 50) s.state = SEND_WRITE;
            break;
        default:
            s.state = SEND_TAKE;
            break;
    }
}

// Never destroyed: the send thread may still wait on it while the process exits.
frame_ring_waker& send_waker = *new frame_ring_waker;

void uart_send_handle() {
    static sender_t s;  // large frame buffer: not on the thread's stack
    // The static object outlives the thread; without this, a restart would resume with the old
    // frame and step.
    s = sender_t{};
    frame_ring_bind(FRAME_RING_UART_TX, &send_waker);
    while (g_run) {
        send_pass(s);
        // Idle with the in-progress flag down: nothing to pace until the next queued frame.
        if (s.state == SEND_TAKE && s.idle >= 20 && !frame_ring_pending(FRAME_RING_UART_TX)) {
            // uart_dali_stop kicks this waker, as the wait does not watch the wake pipe. The loop
            // then continues without the 10 ms pause.
            send_waker.wait_for(std::chrono::seconds(60));
            continue;
        }
        pollfd w{g_wake[0], POLLIN, 0};
        // This timeout is the sender's clock tick; changing it rescales the waits in send_pass.
        poll(&w, 1, 10);
    }
}

}  // namespace

dali_cmd_filed_t* add_dali_cmd_filed(dali_cmd_filed_t* list, uint8_t high, uint8_t low) {
    // tail points at the link to fill. For an empty list that is the local head itself, so callers
    // must store the returned pointer.
    dali_cmd_filed_t** tail = &list;
    for (dali_cmd_filed_t* p = list; p; p = p->next) {
        if (p->start_cmd_h == high && p->start_cmd_l == low) return list;
        tail = &p->next;
    }
    *tail = new dali_cmd_filed_t{high, low, 0, nullptr};
    return list;
}

void dali_cmd_filed_print(const dali_cmd_filed_t* list) {
    std::string s;
    char b[8];
    for (const dali_cmd_filed_t* p = list; p; p = p->next) {
        snprintf(b, sizeof b, "%02X%02X ", p->start_cmd_h, p->start_cmd_l);
        s += b;
    }
    LOG_INFO("%s", s.c_str());
}

namespace {
void register_pairs() {
    g_DaliCmdFiled = add_dali_cmd_filed(g_DaliCmdFiled, 0xA2, 0x2A);
    g_DaliCmdFiled = add_dali_cmd_filed(g_DaliCmdFiled, 0xA4, 0x4A);
    g_DaliCmdFiled = add_dali_cmd_filed(g_DaliCmdFiled, 0xA8, 0x8A);
    // Rebuilt from the list, which refuses duplicates, so repeated calls are harmless. Pairs
    // beyond the eighth do not reach the receiver.
    g_pair_count = 0;
    for (const dali_cmd_filed_t* p = g_DaliCmdFiled; p && g_pair_count < 8; p = p->next)
        g_pairs[g_pair_count++] = mcu_start_pair{p->start_cmd_h, p->start_cmd_l};
}
}  // namespace

namespace {
// Consumers present in the program so far; the registry, emergency model and report ring add
// theirs when they arrive.
void store_mcu_version(const char* text) {
    snprintf(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, "%s", text);
}
int insert_found_device(const device_infor_class& dev) {
    return insert_device_db(dev, device_paramer_t{}, device_data_class{}, 0);
}
int report_data(const device_infor_class& dev, uint8_t dpid, const uint8_t* value, uint8_t len) {
    return mqttReportData(dev, dpid, value, len);
}
dali_dispatch_state_t dispatch_state() {
    // The flags are loaded one after another, so the result is not a single consistent moment if
    // another thread changes them meanwhile.
    dali_dispatch_state_t st{};
    st.mqttSearchBusFlag = mqttSearchBusFlag.load();
    st.searchFlag = bus_cmd_t.searchFlag.load();
    st.gloable_device_init_finish = gloable_device_init_finish.load();
    st.recoverFlag = recoverFlag.load();
    st.conflictSecondFlag = conflictSecondFlag.load();
    st.g_modify_address = g_modify_address.load();
    return st;
}
const dali_dispatch_sinks_t kProgramSinks = [] {
    dali_dispatch_sinks_t s{};
    s.set_mcu_version = store_mcu_version;
    s.insert_device = insert_found_device;
    s.get_sn = get_gear_sn_from_db;
    s.driving_current = update_device_driving_current;
    s.report = report_data;
    s.update_status = update_device_status;
    s.state = dispatch_state;
    s.add_sn = add_public_gear_devcie_sn;
    s.search_report = search_bus_report_device;
    s.duplicate_add = public_duplicate_addr_add;
    s.set_recover_target = [] { recoverTargetAddrFlag = 1; };
    s.emergency_online_add = emergency_online_add_from_bus;
    s.emergency_answer = emergency_store_answer;
    return s;
}();
}  // namespace

const dali_dispatch_sinks_t* uart_dali_program_sinks() { return &kProgramSinks; }

void dali_gloable_init() {
    // Must come before uart_dali_init, whose receive thread may dispatch a frame as soon as it
    // starts.
    dali_dispatch_set_default_sinks(&kProgramSinks);
    device_db_set_recover_sink(public_duplicate_addr_add);
    register_pairs();
    dali_cmd_flags_clear();
    dali_cmd_filed_print(g_DaliCmdFiled);
    uart_dali_init(plat_path("/dev/ttyS1").c_str());
}

// Call uart_dali_stop before a second start: assigning to a std::thread that is still joinable
// terminates the program.
int uart_dali_init(const char* device) {
    if (g_pair_count == 0) register_pairs();
    if (!device) return -1;
    const int fd = open_port(device);
    if (fd < 0) {
        printf("%s--->open uart %s error\n", __func__, device);
        return -1;
    }
    // Kept for the receive thread, which reopens the port by this name after a hang-up.
    g_device = device;
    g_fd = fd;
    mcu_rx_reset(g_rx);
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        printf("%s --->Create pthread thread_uart Error\n", __func__);
        return -1;
    }
    // Must be set before the threads start, since their loops end as soon as they see it false.
    g_run = true;
    g_rx_thread = std::thread(uart_dali_handle);
    printf("%s--->Create pthread uart_dali_handle Success!\n", __func__);
    g_tx_thread = std::thread(uart_send_handle);
    printf("%s--->Create pthread uart_send_handle Success!\n", __func__);
    usleep(static_cast<useconds_t>(plat_uart_init_wait_us()));
    return 0;
}

void uart_dali_stop() {
    g_run = false;
    // Ends the send thread's idle wait, which could otherwise hold up the join for as long as 60
    // s.
    send_waker.kick();
    if (g_wake[1] >= 0) {
        const uint8_t b = 1;
        (void)!write(g_wake[1], &b, 1);
    }
    // Both threads wait on the pipe, so they must be gone before its ends are closed.
    if (g_rx_thread.joinable()) g_rx_thread.join();
    if (g_tx_thread.joinable()) g_tx_thread.join();
    if (g_wake[0] >= 0) {
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
    }
    const int fd = g_fd.exchange(-1);
    if (fd >= 0) {
        // Other threads may still write directly; the lock lets such a write finish before the
        // port closes.
        std::lock_guard<std::mutex> lock(uart_write_mutex);
        close(fd);
    }
}

int uart_dali_write(const uint8_t* frame, size_t frame_size) {
    if (!frame || frame_size == 0 || frame_size > kFrameMax) return 0;
    const uint16_t size = static_cast<uint16_t>(frame_size);
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    ++uart_tx_generation;
    const int fd = g_fd.load();
    size_t done = 0;
    int err = fd < 0 ? EBADF : 0;
    // The port may take only part of a frame at a time. Holding the lock across the loop keeps
    // another frame from landing in between.
    while (fd >= 0 && done < size) {
        const ssize_t n = write(fd, frame + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // The limit applies to each stall, not the whole frame: a slow port that keeps taking
            // bytes can need longer in total.
            const int r = poll(&p, 1, kWriteWaitMs);
            if (r > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
            err = r == 0 ? ETIMEDOUT : EIO;
            break;
        }
        err = n < 0 ? errno : EIO;
        break;
    }
    if (done == size) {
        trace_frame(__func__, __LINE__, frame, size);
        // Registered under the same lock as the write, so even an immediate reply finds its entry:
        // complete_bank_query has to wait for this lock.
        if (is_bank_query(frame, size)) register_bank_query_locked(frame);
        return size;
    }
    ++tx_fail_total;
    printf("uart write failed,expected:%u,written:%u,errno:%d\n", size, static_cast<unsigned>(done), err);
    if (rate_limit(tx_fail_logged, tx_fail_last_log_ms, uart_bank_monotonic_ms()))
        FLOG(HISTORY_TYPE_DEVICE, "[UART][TX_FAIL] cmd:%04X bytes:%u/%u errno:%d tx:%u total:%u",
             size >= 4 ? (frame[2] << 8 | frame[3]) : 0, static_cast<unsigned>(done), size, err, uart_tx_generation,
             tx_fail_total);
    // Set again because printing and logging may have changed errno.
    errno = err;
    return 0;
}

uint32_t uart_dali_get_tx_generation() {
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    return uart_tx_generation;
}

int uart_dali_bank_query_busy() {
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    return uart_bank_expire_locked(uart_bank_monotonic_ms());
}

void dali_clear_fifo() {
    const uint8_t payload[] = {0x00, 0x00, 0xFD, 0xFD};
    uint8_t frame[16];
    // Written directly instead of through the transmit ring, so it does not wait behind queued
    // frames.
    const size_t n = mcu_frame_pack(0xA1, 0x1A, MCU_CMD_CLEAR_FIFO, payload, sizeof payload, frame, sizeof frame);
    uart_dali_write(frame, static_cast<uint16_t>(n));
}

void uart_dali_receive_byte(uint8_t byte) {
    // Lets a caller feed bytes without having opened the port first.
    if (g_pair_count == 0) register_pairs();
    if (function_infor.uart_debug_falg && g_rx.state <= 1)
        LOG_DEBUG(g_rx.state == 0 ? "recvByte:%02X" : "cmd_l:%02X", byte);
    const mcu_rx_event ev = mcu_rx_feed(g_rx, rx_policy(), byte);
    if (ev.kind == mcu_rx_event::DROP) {
        uart_log_rx_drop(mcu_rx_drop_name(ev.reason), ev.cmd, ev.length, ev.crc_received, ev.crc_computed);
    } else if (ev.kind == mcu_rx_event::FRAME) {
        if (uartRxFrameWrite(ev.frame, ev.size) != FRAME_RING_OK)
            uart_log_rx_drop("rx_queue_full", ev.cmd, ev.length, 0, 0);
    }
}

void uart_dali_drain_rx() {
    static uint8_t frame[kFrameMax];  // receive thread only
    uint16_t size = 0;
    while (uartRxFrameRead(frame, &size) == FRAME_RING_OK) {
        // Shorter frames cannot hold both command and length, so they are skipped without being
        // dispatched.
        if (size < 4) continue;
        const uint16_t cmd = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
        switch (cmd) {
            case 0x6041: case 0x6042: case 0x6043: case 0x6061: case 0x6062:
            case 0x50B1: case 0x50B2: case 0x59B1:
                LOG_DEBUG("[%s][%d]-->uartRxFrameRead:", __func__, __LINE__);
                break;
            default:
                break;
        }
        dali_cmd_deal(frame, size, 3);
        // Runs after the dispatcher has returned, so by the time the query stops counting as busy
        // its reply has been processed.
        if (cmd == 0x7092) complete_bank_query(frame, size);
    }
}

void uart_dali_set_clock(uint64_t (*clock_ms)()) { g_clock.store(clock_ms); }

// Copies at most max active entries and returns how many. It does not expire any, so entries past
// their deadline can still appear.
int uart_dali_bank_query_snapshot(dali_bank_query_t* out, int max, uint64_t* overflow_until_ms) {
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    int n = 0;
    for (const auto& q : uart_bank_queries)
        if (q.active && n < max) out[n++] = q;
    if (overflow_until_ms) *overflow_until_ms = uart_bank_overflow_until_ms;
    return n;
}

uint32_t uart_dali_rx_drop_total() { return rx_drop_total.load(); }

void uart_dali_reset_for_test() {
    // The lock does not cover the receiver state or the drop-log fields, which the receive thread
    // uses without it, so call this while that thread is not running. The write generation keeps
    // its value.
    std::lock_guard<std::mutex> lock(uart_write_mutex);
    for (auto& q : uart_bank_queries) q = dali_bank_query_t{};
    uart_bank_overflow_until_ms = 0;
    uart_bank_last_reply_log_ms = 0;
    rx_drop_total = 0;
    rx_drop_logged = false;
    rx_drop_last_log_ms = 0;
    tx_fail_total = 0;
    tx_fail_logged = false;
    mcu_rx_reset(g_rx);
}
