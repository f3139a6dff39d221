// RF radio module (see rf.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "board/channel.h"
#include "common/log.h"
#include "common/shared_setup.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "dali/serial_port.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_decode.h"
#include "mqttServer/mqtt_report.h"
#include "platform/paths.h"

#ifndef ORV_RF_ENTRY_CODE
// A build may define its own value. send_or_switch puts it between "###" and CR LF, and port_write
// is handed a masked trace, so the code never reaches the console.
#define ORV_RF_ENTRY_CODE "708092"
#endif

// Both become the new node when advance_switch writes "AT+EXIT". Recovery zeroes rfAddrOld alone,
// which forces a fresh switch for the next nonzero node, while answers stay attributed to
// g_rfChannelNo until then.
std::atomic<uint16_t> g_rfChannelNo{0};
std::atomic<uint16_t> rfAddrOld{0};

namespace {

constexpr int kRfBaud = 38400;
// Ten bytes at 38400 baud 8N1 take about 2.6 ms, so a gap this long cannot lie inside a frame sent
// in one go.
constexpr int kQuietMs = 100;       // no byte for this long ends an open answer frame
constexpr size_t kDirectMax = 64;   // commands without a wait, waiting for the send thread
constexpr int kSwitchGapPasses = 5;     // 50 ms between the AT blocks
constexpr int kSwitchSettlePasses = 100;  // 1 s after "AT+EXIT" before the next frame
constexpr uint16_t kLastNode = 255;       // the registry's reply address carries 8 bits of channel
constexpr uint64_t kWriteDeadlineMs = 250;

// Kept after rfInit because try_recover opens the same port again.
std::string g_path;
// -1 while closed. It is closed under rf_port_mutex in recovery and in rfStop, so a write in
// progress keeps a valid descriptor.
std::atomic<int> rfUartFd{-1};
std::atomic<uint8_t> uart_thread_rx_flag{0};
std::atomic<uint8_t> send_run_flag{0};
std::thread threadRfUartId, threadRfSendId;
// Held by rfInit and rfStop for their whole run, including the joins; the receive thread may
// therefore only try to take it.
std::mutex rf_lifecycle_mutex;
std::mutex rf_port_mutex;  // every write to the module
serial_recovery rf_recovery;
// Belongs to the receive thread; rfInit resets it before that thread exists. It keeps its bytes
// between reads, so a frame split over two reads still comes out whole.
rf_frame_cutter_t recvCutter;
uint8_t rxbuffer[512];
// Set by the receive thread on an acknowledgement and consumed by the send thread in
// RF_SEND_WAIT_ACK.
std::atomic<uint8_t> rfRevcieACK{0};
std::atomic<uint8_t> rfSearchFlag{0};

// A command on its way to the module: its node and the 10 frame bytes.
struct rf_pending_t {
    uint16_t node;
    uint8_t frame[RF_FRAME_LEN];
    uint32_t ticket;  // commands without a wait: their place in line (0 for queued ones)
};
// Tickets of the commands without a wait: the last handed out and the last written (or dropped).
std::atomic<uint32_t> direct_issued{0}, direct_done{0};
std::mutex direct_mutex;
std::deque<rf_pending_t> direct_lane;

// Send thread.
struct rf_switch_t {
    // While set, the send thread takes no frame from either lane.
    bool active = false;
    int step = 0;     // 0 entry written, 1 destination written, 2 exit written
    int passes = 0;   // since the last block
    // The held frame came from the ring, so its wait class in flag starts once it has been
    // written.
    bool queued = false;
    uint16_t flag = 0;
    rf_pending_t held{};
};
// Touched by the send thread alone once it runs, hence no lock; the same goes for sendCycle and
// time_20ms.
rf_switch_t rf_switch;
uint8_t sendCycle = RF_SEND_IDLE;
uint8_t time_20ms = 0;  // steps since the wait began

// Found by the radio search: one entry per (channel, address).
struct rf_device_cache_t {
    device_data_class device_data;
    device_parame_t device_paramer;
    device_infor_class device_infor;
    uint8_t rfSnFlag;
};
struct public_rf_device_t {
    std::vector<rf_device_cache_t> rf_device_cache;
    std::mutex device_mutex;
    int last_answer = -1;  // index of the latest search answer, for the serial that follows it
};
public_rf_device_t public_rf_device;

// Radio search step.
enum rf_search_step_e : uint8_t { RF_SEARCH_START = 0, RF_SEARCH_WAIT = 4 };
// The search state is not kept per channel: the channel is read only in RF_SEARCH_START, so one
// search must be stepped to its positive result before another channel is passed.
uint8_t search_step = RF_SEARCH_START;
int search_silent_calls = 0;
uint32_t search_ticket = 0;  // the silence counts once the search frame is out

// The monotonic clock keeps write deadlines and retry times right when the wall clock is set.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// nanosleep stores the remaining time back in ts, so a signal does not shorten the sleep. For 10
// ms, ts starts as 0 s and 10,000,000 ns.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string hex_bytes(const uint8_t* b, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
    }
    return s;
}

// Works on the calling thread only, so each thread function calls it first. SIGALRM then goes to
// some other thread and does not interrupt the port calls made here.
void block_alarm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes under the port lock; trace is what the console shows (the entry line hides its code).
int port_write(const uint8_t* bytes, size_t size, const std::string& trace) {
    // The lock covers the trace and the whole write: two senders cannot mix their bytes, and the
    // descriptor cannot be closed halfway.
    std::lock_guard<std::mutex> lock(rf_port_mutex);
    std::printf("[%s][%d]rf send:%s\n", "rfUartWrite", 648, trace.c_str());
    const int fd = rfUartFd.load();
    ssize_t n = -1;
    // With the port closed or recovery pending, n stays -1 and the call ends in the failure branch
    // below.
    if (fd >= 0 && !rf_recovery.requested.load()) {
        // A module that stops reading must not hold the send thread: 250 ms for the whole write.
        const uint64_t deadline = now_ms() + kWriteDeadlineMs;
        size_t done = 0;
        while (done < size) {
            ssize_t w = write(fd, bytes + done, size - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const uint64_t now = now_ms();
                pollfd p{fd, POLLOUT, 0};
                // The deadline is tested first because the subtraction is unsigned and would wrap
                // once now has passed it.
                if (now >= deadline || poll(&p, 1, static_cast<int>(deadline - now)) != 1 || !(p.revents & POLLOUT))
                    break;
                continue;
            }
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        n = static_cast<ssize_t>(done);
    }
    LOG_DEBUG("rf send len:%d", static_cast<int>(n));
    // A partial write counts as a failure: output still waiting in the driver is discarded and the
    // caller gets 0, not the partial count.
    if (n != static_cast<ssize_t>(size)) {
        std::printf("uart write overflow!\n");
        if (fd >= 0) tcflush(fd, TCOFLUSH);
        return 0;
    }
    return static_cast<int>(n);
}

void write_text(const char* text) {
    port_write(reinterpret_cast<const uint8_t*>(text), std::strlen(text), text);
}

// ---- send thread ------------------------------------------------------------------------------

void write_frame(const rf_pending_t& p) {
    // The result is not used: a failed write still completes the ticket below, so a search waiting
    // in rf_command_done moves on. Ticket 0 marks a queued frame and leaves direct_done alone.
    rfUartWrite(p.frame, RF_FRAME_LEN);
    if (p.ticket) direct_done.store(p.ticket);
}

// Called after a queued frame has been written. The ring's flag is the wait class the caller gave;
// a value not listed here means no wait, and the next queued step reads the ring again.
void enter_wait(uint16_t flag) {
    time_20ms = 0;
    switch (flag) {
        case 1: sendCycle = RF_SEND_WAIT_1; break;
        case 2: sendCycle = RF_SEND_WAIT_2; break;
        case 3: sendCycle = RF_SEND_WAIT_3; break;
        case 6: sendCycle = RF_SEND_WAIT_6; break;
        case 10:
            // An acknowledgement left over from an earlier frame would end this wait at its first
            // step.
            rfRevcieACK.store(0);
            sendCycle = RF_SEND_WAIT_ACK;
            break;
        default: sendCycle = RF_SEND_IDLE; break;
    }
}

// Sends p now, or starts the destination switch that sends it afterwards.
void send_or_switch(const rf_pending_t& p, bool queued, uint16_t flag) {
    // The module already forwards to this node, so the AT sequence and its delay of about 1.1 s
    // are skipped.
    if (p.node == rfAddrOld.load()) {
        write_frame(p);
        if (queued) enter_wait(flag);
        return;
    }
    // Starts from a fresh state, so step and passes are 0, and keeps a copy of the frame because
    // the caller's p is gone before the switch ends.
    rf_switch = rf_switch_t{};
    rf_switch.active = true;
    rf_switch.queued = queued;
    rf_switch.flag = flag;
    rf_switch.held = p;
    const std::string entry = std::string("###") + ORV_RF_ENTRY_CODE + "\r\n";
    port_write(reinterpret_cast<const uint8_t*>(entry.data()), entry.size(), "###******");
}

// Runs once per 10 ms pass and writes at most one block. Counted from the entry line, the
// destination goes out at pass 5 (50 ms), the exit at pass 10 (100 ms) and the held frame at pass
// 110 (about 1.1 s). Each step resets passes, so the gaps are measured from the block before.
void advance_switch() {
    rf_switch_t& s = rf_switch;
    ++s.passes;
    if (s.step == 0 && s.passes >= kSwitchGapPasses) {
        char line[32];
        // The node is written in hex: node 26 gives "AT+DstAddr=0x1a". The longest line, for
        // 0xffff, has 19 characters and fits.
        std::snprintf(line, sizeof line, "AT+DstAddr=0x%x\r\n", s.held.node);
        write_text(line);
        s.step = 1;
        s.passes = 0;
    } else if (s.step == 1 && s.passes >= kSwitchGapPasses) {
        write_text("AT+EXIT\r\n");
        // From here on the module forwards to the new node, and its answers come from there.
        rfAddrOld.store(s.held.node);
        g_rfChannelNo.store(s.held.node);
        s.step = 2;
        s.passes = 0;
    } else if (s.step == 2 && s.passes >= kSwitchSettlePasses) {
        s.active = false;
        write_frame(s.held);
        if (s.queued) enter_wait(s.flag);
    }
}

// Copies the frame out under the lock, so callers adding commands are not held up while the port
// is written.
bool take_direct(rf_pending_t* p) {
    std::lock_guard<std::mutex> lock(direct_mutex);
    if (direct_lane.empty()) return false;
    *p = direct_lane.front();
    direct_lane.pop_front();
    return true;
}

// Runs on every send pass while the port is down, so nothing queued before a fault is sent after
// recovery. A half-finished destination switch is given up with its held frame.
void drop_pending() {
    {
        std::lock_guard<std::mutex> lock(direct_mutex);
        direct_lane.clear();
        // Completes every ticket handed out so far, including one held by a switch. It is done
        // under the lock that issues tickets, so none can slip in between.
        direct_done.store(direct_issued.load());
    }
    uint8_t buf[FRAME_RF_PAYLOAD];
    // n goes in as the buffer size and comes back as the record length, so it is set again before
    // each read.
    uint16_t n = sizeof buf, flag = 0;
    while (rfUartTxFrameRead(buf, &n, &flag) == FRAME_RING_OK) n = sizeof buf;
    rf_switch = rf_switch_t{};
    sendCycle = RF_SEND_IDLE;
    gDaliCmdFlagObj.deviceRfContrlFlag.store(0);
}

// Called on every second free pass, so one step is about 20 ms and a limit of 10 steps is about
// 200 ms. A frame is read only in RF_SEND_IDLE; the other states just count until they fall back
// to it.
void queued_step() {
    ++time_20ms;
    switch (sendCycle) {
        case RF_SEND_IDLE: {
            time_20ms = 0;
            uint8_t buf[FRAME_RF_PAYLOAD];
            uint16_t n = sizeof buf, flag = 0;
            if (rfUartTxFrameRead(buf, &n, &flag) != FRAME_RING_OK) {
                // The flag falls only when the ring is found empty, so it stays up through the
                // waits between consecutive queued frames.
                gDaliCmdFlagObj.deviceRfContrlFlag.store(0);
                return;
            }
            // A record is two node bytes, high byte first, then the ten frame bytes: 12 in all.
            // One of another length is consumed and skipped.
            if (n != 2 + RF_FRAME_LEN) return;
            gDaliCmdFlagObj.deviceRfContrlFlag.store(1);
            rf_pending_t p{};
            p.node = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
            std::memcpy(p.frame, buf + 2, RF_FRAME_LEN);
            send_or_switch(p, true, flag);
            return;
        }
        case RF_SEND_WAIT_1:
            if (time_20ms >= 10) sendCycle = RF_SEND_IDLE;
            return;
        case RF_SEND_WAIT_2:
            if (time_20ms >= 20) sendCycle = RF_SEND_IDLE;
            return;
        case RF_SEND_WAIT_3:
        case RF_SEND_WAIT_6:
            if (time_20ms >= 30) sendCycle = RF_SEND_IDLE;
            return;
        case RF_SEND_WAIT_ACK:
            // exchange clears the acknowledgement as it reads it, so one acknowledgement ends one
            // wait; 50 steps make the limit of about 1 s.
            if (rfRevcieACK.exchange(0) || time_20ms >= 50) sendCycle = RF_SEND_IDLE;
            return;
        default: sendCycle = RF_SEND_IDLE; return;
    }
}

void rfSendHandle() {
    block_alarm();
    // Counts only passes with no switch running and no direct command taken. Waits therefore
    // stretch while either of those keeps the thread busy.
    uint32_t pass = 0;
    while (send_run_flag.load()) {
        sleep_ms(10);
        if (rfUartFd.load() < 0 || rf_recovery.requested.load()) {
            drop_pending();
            continue;
        }
        // A switch comes before everything else, since frame bytes between its AT blocks would
        // break the sequence.
        if (rf_switch.active) {
            advance_switch();
            continue;
        }
        rf_pending_t p{};
        // Direct commands go ahead of queued frames, even while a queued frame's wait is still
        // running. They start no wait of their own.
        if (take_direct(&p)) {
            send_or_switch(p, false, 0);
            continue;
        }
        if (++pass % 2 == 0) queued_step();
    }
}

// ---- receive thread ---------------------------------------------------------------------------

// The node is a radio channel this gateway lists.
bool node_known(uint16_t node) { return node <= kLastNode && channel_is_radio(node); }

// The caller passes only the four search answers, so the default stands for RF_ANSWER_SEARCH_RGBW.
uint16_t search_type_of(uint8_t answer) {
    switch (answer) {
        case RF_ANSWER_SEARCH_DIMMER: return DEV_TYPE_DIMMER;
        case RF_ANSWER_SEARCH_XY: return DEV_TYPE_XY;
        case RF_ANSWER_SEARCH_CCT: return DEV_TYPE_CCT;
        default: return DEV_TYPE_RGBW;
    }
}

// The first answer for a node and address creates the entry and, for a dimmer, takes its
// parameters from bytes 5 to 9. A later answer for the same pair updates the type and takes
// current values instead, so repeats add no second entry.
void insert_rf_device(uint16_t node, const uint8_t* b) {
    const uint16_t type = search_type_of(b[1]);
    const uint8_t addr = b[2];
    std::lock_guard<std::mutex> lock(public_rf_device.device_mutex);
    auto& list = public_rf_device.rf_device_cache;
    for (size_t i = 0; i < list.size(); ++i) {
        rf_device_cache_t& e = list[i];
        if (e.device_infor.channel != node || e.device_infor.mDevAddr != addr) continue;
        e.device_infor.mDevType = type;
        device_data_class& d = e.device_data;
        if (type == DEV_TYPE_DIMMER) d.dimmer = b[4];
        // High byte first: 0x0F and 0xA0 give 4000.
        if (type == DEV_TYPE_CCT) d.ctValue = static_cast<uint16_t>(b[3] << 8 | b[4]);
        if (type == DEV_TYPE_XY) {
            d.xValue = static_cast<uint16_t>(b[3] << 8 | b[4]);
            d.yValue = static_cast<uint16_t>(b[5] << 8 | b[6]);
        }
        if (type == DEV_TYPE_RGBW) {
            d.rValue = b[3];
            d.gValue = b[4];
            d.bValue = b[5];
            d.wValue = b[6];
        }
        // Set for a repeated answer too, so that a serial following it finds this entry.
        public_rf_device.last_answer = static_cast<int>(i);
        return;
    }
    rf_device_cache_t e{};
    e.device_infor.dt = 1;
    e.device_infor.mDevType = type;
    e.device_infor.mCode = device_mcode_by_type(type);
    e.device_infor.channel = node;
    e.device_infor.mDevAddr = addr;
    if (type == DEV_TYPE_DIMMER) {
        e.device_paramer.maxBrightness = b[5];
        e.device_paramer.minBrightness = b[6];
        // The fade time is the high half of the byte: 0x70 gives 7.
        e.device_paramer.fadeTime = static_cast<uint8_t>(b[7] >> 4);
        e.device_paramer.powerStatus = b[8];
        e.device_paramer.systemFailStatus = b[9];
    }
    // An exception leaving the receive thread would end the process, so when memory runs out the
    // new entry is skipped.
    try {
        list.push_back(e);
    } catch (const std::bad_alloc&) {
        LOG_DEBUG("[%s],malloc error!", "insert_rf_device");
        return;
    }
    public_rf_device.last_answer = static_cast<int>(list.size() - 1);
}

// The serial number of the device the latest search answer named: it joins the registry.
void register_rf_serial(uint16_t node, const uint8_t* b) {
    // Copies are filled under the lock and registered after it is released, so device_mutex is not
    // held during the registry call.
    device_infor_class infor{};
    device_parame_t par{};
    device_data_class data{};
    {
        std::lock_guard<std::mutex> lock(public_rf_device.device_mutex);
        const int i = public_rf_device.last_answer;
        // Used up at once: a second serial without a new search answer is dropped.
        public_rf_device.last_answer = -1;
        if (i < 0 || static_cast<size_t>(i) >= public_rf_device.rf_device_cache.size()) {
            LOG_DEBUG("rf serial without a search answer dropped");
            return;
        }
        rf_device_cache_t& e = public_rf_device.rf_device_cache[static_cast<size_t>(i)];
        // The module may have been switched since the search answer; a serial from another node
        // must not be given to this device.
        if (e.device_infor.channel != node) return;
        e.rfSnFlag = 1;
        infor = e.device_infor;
        par = e.device_paramer;
        data = e.device_data;
    }
    // Eight bytes become 16 lower-case hex digits, with leading zeros kept: 0x0A is written as
    // "0a".
    std::snprintf(infor.devSn, sizeof infor.devSn, "%02x%02x%02x%02x%02x%02x%02x%02x", b[2], b[3], b[4], b[5], b[6],
                  b[7], b[8], b[9]);
    infor.isDevSn = 1;
    infor.rfSnFlag = 1;
    insert_bus_device_public(infor, par, data, 2);
}

// Passes on the seven bytes after type and address. The result is not looked at; only the
// RF_ANSWER_STATUS case hands one to mqttReportData.
void status_update(uint32_t channelAddr, const uint8_t* q, uint8_t standby, uint16_t code) {
    update_device_status_checked(channelAddr, q, RF_FRAME_LEN - 3, standby, code);
}

// One read may hold several frames or parts of them. After 23 bytes that start on a frame
// boundary, two frames are in the ring and three bytes wait in recvCutter for the next read.
void frames_from(const uint8_t* bytes, size_t n) {
    uint8_t out[RF_FRAME_LEN];
    for (size_t i = 0; i < n; ++i) {
        if (rf_frame_cut(recvCutter, bytes[i], out) == RF_CUT_FRAME) rfUartRxFrameWrite(out, RF_FRAME_LEN);
    }
}

void handle_received() {
    uint8_t buf[FRAME_RF_PAYLOAD];
    uint16_t n = sizeof buf;
    while (rfUartRxFrameRead(buf, &n) == FRAME_RING_OK) {
        if (n == RF_FRAME_LEN) {
            LOG_DEBUG("rf recive:");
            std::printf("%s\n", hex_bytes(buf, n).c_str());
            rf_dali_cmd_handel(buf);
        }
        n = sizeof buf;
    }
}

// Gives the descriptor, or a negative value with *err set; -2 means the port opened but could not
// be prepared, and it is closed again. rfInit tells the two cases apart in its messages.
int open_port(int* err) {
    dali_serial_settings got{};
    const int fd = serial_open_8n1(g_path.c_str(), kRfBaud, &got, err);
    if (fd < 0) return fd;
    // Old input is thrown away so that the cutter starts on fresh bytes. O_NONBLOCK makes a full
    // output queue return EAGAIN, which the write deadline in port_write depends on.
    if (tcflush(fd, TCIFLUSH) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        *err = errno;
        close(fd);
        return -2;
    }
    return fd;
}

void fault(const char* reason, int err) {
    bool log = false;
    if (serial_recovery_fault(rf_recovery, now_ms(), &log) && log)
        FLOG(HISTORY_TYPE_INFO, "RF transport fault reason:%s errno:%d (%s); recovery pending", reason, err,
             strerror(err));
}

void try_recover() {
    uint64_t now = now_ms();
    if (now < rf_recovery.retry_after) return;
    // Waiting here would deadlock: rfStop holds this mutex while it joins the receive thread,
    // which is the one running this function.
    std::unique_lock<std::mutex> life(rf_lifecycle_mutex, std::try_to_lock);
    if (!life.owns_lock()) return;
    now = now_ms();
    // Both conditions are checked again, because the module may have been stopped or the retry
    // time moved before the lock was taken.
    if (!uart_thread_rx_flag.load() || now < rf_recovery.retry_after) return;
    {
        // The old descriptor is swapped out and closed under the port lock, so a writer cannot use
        // its number after the system has reused it.
        std::lock_guard<std::mutex> port(rf_port_mutex);
        int old = rfUartFd.exchange(-1);
        if (old >= 0) close(old);
    }
    // Bytes from before the break must not be joined to bytes from after it.
    recvCutter = rf_frame_cutter_t{};
    int err = 0;
    int fd = open_port(&err);
    if (fd >= 0) {
        // A module that went away may come back with another destination: switch again.
        rfAddrOld.store(0);
        rfUartFd.store(fd);
        serial_recovery_reopened(rf_recovery, now);
        FLOG(HISTORY_TYPE_INFO, "RF transport recovered baud:%d format:8N1 flow:0", kRfBaud);
        return;
    }
    // An attempt number of 0 means this failure is not logged.
    if (const uint32_t attempt = serial_recovery_failed(rf_recovery, now))
        FLOG(HISTORY_TYPE_INFO, "RF recovery failed attempt:%u errno:%d (%s); retry scheduled", attempt, err,
             strerror(err));
}

void rfReciveHandle() {
    block_alarm();
    while (uart_thread_rx_flag.load()) {
        if (rf_recovery.requested.load()) {
            try_recover();
            sleep_ms(20);
            continue;
        }
        const int fd = rfUartFd.load();
        const bool open_frame = recvCutter.len != 0;
        // An open frame shortens the wait to the quiet limit; otherwise 200 ms bounds how long a
        // stop request can go unnoticed.
        const serial_rx_step w = serial_rx_wait(rf_recovery, fd, open_frame ? kQuietMs : 200);
        if (w.fault) fault(w.fault, w.err);
        if (w.kind == serial_rx_step::QUIET) {
            if (rf_frame_quiet(recvCutter) == RF_CUT_SHORT) LOG_DEBUG("rf frame of bad length dropped");
            handle_received();
            continue;
        }
        if (w.kind != serial_rx_step::READY) continue;
        const ssize_t n = read(fd, rxbuffer, sizeof rxbuffer);
        // errno is passed only when read failed, since a successful call may leave an old value in
        // it.
        const serial_rx_step got = serial_rx_judge(rf_recovery, n, n < 0 ? errno : 0);
        if (got.fault) fault(got.fault, got.err);
        if (got.kind != serial_rx_step::READY) continue;
        std::printf("uart receive data len ....%d\n", static_cast<int>(n));
        frames_from(rxbuffer, static_cast<size_t>(n));
        handle_received();
    }
}

}  // namespace

// ---- frame cutter -------------------------------------------------------------------------------

int rf_frame_cut(rf_frame_cutter_t& c, uint8_t byte, uint8_t out[RF_FRAME_LEN]) {
    // While hunting, bytes other than 0x5A are skipped. Once a frame is open, 0x5A is ordinary
    // data, because the count alone closes it.
    if (c.len == 0) {
        if (byte == 0x5A) {
            c.buf[0] = byte;
            c.len = 1;
        }
        return RF_CUT_NONE;
    }
    // len is at most 9 here, as the tenth byte sets it back to 0, so the write stays inside buf.
    c.buf[c.len++] = byte;
    if (c.len < RF_FRAME_LEN) return RF_CUT_NONE;
    std::memcpy(out, c.buf, RF_FRAME_LEN);
    c.len = 0;
    return RF_CUT_FRAME;
}

// After 0x5A and four more bytes, a quiet line gives RF_CUT_SHORT; with no frame open it gives
// RF_CUT_NONE.
int rf_frame_quiet(rf_frame_cutter_t& c) {
    const bool partial = c.len != 0;
    c.len = 0;
    return partial ? RF_CUT_SHORT : RF_CUT_NONE;
}

// ---- frame handling -----------------------------------------------------------------------------

void rf_dali_cmd_handel(const uint8_t* buff) {
    if (!buff || buff[0] != 0x5A) return;
    // Answers carry no node of their own, so they belong to the node of the last completed switch.
    const uint16_t node = g_rfChannelNo.load();
    if (!node_known(node)) {
        LOG_DEBUG("rf answer of unknown node:%u dropped", node);
        return;
    }
    const uint8_t type = buff[1], addr = buff[2];
    // Node in the upper 16 bits, address in the lower: node 5, address 3 gives 0x00050003.
    const uint32_t channelAddr = addr | (static_cast<uint32_t>(node) << 16);
    const uint8_t* q = buff + 3;
    switch (type) {
        case RF_ANSWER_STATUS: {
            uint8_t v[RF_FRAME_LEN - 3];
            std::memcpy(v, q, sizeof v);
            // Only bit 2 of the first status byte is kept, as 0 or 1: 0x04 gives 1 and 0x03 gives
            // 0. The change is made in a copy because buff is const.
            v[0] = static_cast<uint8_t>((v[0] >> 2) & 1);
            device_status_bak_t r = update_device_status_checked(channelAddr, v, sizeof v, 0, 0x0300);
            if (r.bakType == 2) mqttReportData(r.mDeviceInfor, r.dpid, r.value, 2);
            return;
        }
        case RF_ANSWER_PRESENCE: status_update(channelAddr, q, 0, 0x0301); return;
        // In this group and the next, the type is added to 0x0300, so 0x0E is passed as 0x030E and
        // 0x16 as 0x0316. The groups differ in the standby argument, 1 or 2.
        case 0x0E:
        case 0x0F:
        case 0x10:
        case 0x11:
        case 0x12: status_update(channelAddr, q, 1, static_cast<uint16_t>(0x0300 + type)); return;
        case 0x16:
        case 0x18: status_update(channelAddr, q, 2, static_cast<uint16_t>(0x0300 + type)); return;
        case RF_ANSWER_ACK:
            // The address is not compared: an acknowledgement from the module ends whichever wait
            // is running.
            rfRevcieACK.store(1);
            LOG_DEBUG("rfRevcieACK:%d", 1);
            return;
        case RF_ANSWER_SEARCH_DIMMER:
        case RF_ANSWER_SEARCH_XY:
        case RF_ANSWER_SEARCH_CCT:
        case RF_ANSWER_SEARCH_RGBW:
            // DALI short addresses run from 0 to 63.
            if (addr > 63) return;
            rfSearchFlag.store(RF_UART_RECIVE_SUCCESS);
            insert_rf_device(node, buff);
            return;
        case RF_ANSWER_SEARCH_END:
            rfSearchFlag.store(RF_UART_FLAG_FINISHED);
            LOG_DEBUG("rfSearchFlag:%d", RF_UART_FLAG_FINISHED);
            return;
        case RF_ANSWER_SERIAL: register_rf_serial(node, buff); return;
        default:
            // The two lowest bits are masked off, so four neighbouring types share a code: 0x34 to
            // 0x37 all give 0x0334.
            if (type >= 0x30 && type <= 0x3F)
                status_update(channelAddr, q, 1, static_cast<uint16_t>(0x0330 + ((type - 0x30) & 0x0C)));
            return;
    }
}

uint8_t rf_search_flag() { return rfSearchFlag.load(); }

// Copies the entry under the lock, as the receive thread may change the list. A null out just asks
// whether the device was found.
bool rf_found_device(uint16_t channel, uint8_t addr, device_infor_class* out) {
    std::lock_guard<std::mutex> lock(public_rf_device.device_mutex);
    for (const auto& e : public_rf_device.rf_device_cache) {
        if (e.device_infor.channel != channel || e.device_infor.mDevAddr != addr) continue;
        if (out) *out = e.device_infor;
        return true;
    }
    return false;
}

// ---- commands -----------------------------------------------------------------------------------

int rfUartWrite(const uint8_t* frame, size_t size) {
    // Valid bytes go straight to the port, past both lanes, and are not held back by a running
    // destination switch.
    if (!frame) return 0;
    return port_write(frame, size, hex_bytes(frame, size));
}

int controlRfCmdTicket(_rf_frame_t rf_frame, const uint8_t* valueBuf, uint8_t len, uint32_t* ticket) {
    // Bytes 4 to 9 of the frame hold the values, hence the limit of six.
    if (len > 6 || (len && !valueBuf)) return -1;
    rf_pending_t p{};
    p.node = rf_frame.channel;
    p.frame[0] = 0xA5;
    p.frame[1] = static_cast<uint8_t>(rf_frame.cmd >> 8);
    p.frame[2] = rf_frame.addr;
    p.frame[3] = static_cast<uint8_t>(rf_frame.cmd & 0xFF);
    // Unused value bytes stay 0xFF. Command 0x0102 for address 3 with the single value 0x10 gives
    // A5 01 03 02 10 FF FF FF FF FF.
    std::memset(p.frame + 4, 0xFF, 6);
    if (len) std::memcpy(p.frame + 4, valueBuf, len);
    // Refused at once instead of queued, as drop_pending would discard the frame anyway.
    if (!send_run_flag.load() || rfUartFd.load() < 0 || rf_recovery.requested.load()) return -1;
    if (rf_frame.timeout == 0) {
        std::lock_guard<std::mutex> lock(direct_mutex);
        if (direct_lane.size() >= kDirectMax) return -1;
        p.ticket = direct_issued.load() + 1;
        // 0 is kept for queued frames, so the number after 0xFFFFFFFF is 1.
        if (p.ticket == 0) p.ticket = 1;
        direct_issued.store(p.ticket);
        direct_lane.push_back(p);
        if (ticket) *ticket = p.ticket;
        return static_cast<int>(RF_FRAME_LEN);
    }
    uint8_t rec[2 + RF_FRAME_LEN];
    rec[0] = static_cast<uint8_t>(p.node >> 8);
    rec[1] = static_cast<uint8_t>(p.node);
    std::memcpy(rec + 2, p.frame, RF_FRAME_LEN);
    // Queued frames are not tracked by ticket; the caller's variable is still given a defined
    // value.
    if (ticket) *ticket = 0;
    return rfUartTxFrameWrite(rec, sizeof rec, rf_frame.timeout) == FRAME_RING_OK ? static_cast<int>(RF_FRAME_LEN)
                                                                                    : -1;
}

int controlRfCmd(_rf_frame_t rf_frame, uint8_t* valueBuf, uint8_t len) {
    return controlRfCmdTicket(rf_frame, valueBuf, len, nullptr);
}

// The signed difference keeps working when the counter wraps. Done 7 against ticket 9 gives -2,
// not yet; done 1 against ticket 0xFFFFFFFF gives 2, done.
bool rf_command_done(uint32_t ticket) {
    // Tickets grow by one; a difference of less than half the range is "not yet".
    return static_cast<int32_t>(direct_done.load() - ticket) >= 0;
}

int search_rf_device(uint16_t channel) {
    switch (search_step) {
        case RF_SEARCH_START: {
            _rf_frame_t f{channel, 0x01, 0xA0FF, 0};
            // Cleared before the frame is sent, so an end mark left by an earlier search cannot
            // finish this one.
            rfSearchFlag.store(0);
            search_silent_calls = 0;
            // The search frame: A5 A0 01 FF ... (the low command byte is a filler).
            if (controlRfCmdTicket(f, nullptr, 0, &search_ticket) < 0) {
                LOG_INFO("rf search channel:%u: radio module not available", channel);
                // Reported as finished, so the caller does not keep polling a radio that is off;
                // the step stays at RF_SEARCH_START for the next try.
                return 1;
            }
            search_step = RF_SEARCH_WAIT;
            return 0;
        }
        default: {
            // These calls do not count as silence; a switch alone takes about 1.1 s.
            if (!rf_command_done(search_ticket)) return 0;  // still behind a destination switch
            const uint8_t flag = rfSearchFlag.load();
            if (flag == RF_UART_FLAG_FINISHED) {
                rfSearchFlag.store(0);
                search_silent_calls = 0;
                search_step = RF_SEARCH_START;
                return 1;
            }
            if (flag == RF_UART_RECIVE_SUCCESS) {
                rfSearchFlag.store(0);
                search_silent_calls = 0;
                return 0;
            }
            // Fifty calls in a row without an answer end the search; each device answer starts the
            // count again. How long that is depends on how often the caller steps.
            if (++search_silent_calls >= 50) {
                search_silent_calls = 0;
                search_step = RF_SEARCH_START;
                return 1;
            }
            return 0;
        }
    }
}

int rfInit(const char* uartName) {
    std::lock_guard<std::mutex> life(rf_lifecycle_mutex);
    // Already running: the call succeeds and the new port name is not looked at.
    if (uart_thread_rx_flag.load()) return 0;
    g_path = uartName ? uartName : "";
    int err = 0;
    int fd = open_port(&err);
    if (fd < 0) {
        errno = err;
        if (fd == -1) {
            perror("Can't Open Serial Port");
            std::printf("%s--->open %s error\n", "rfInit", g_path.c_str());
        } else {
            perror("com set error!\n");
            std::printf("%s --->Set Port Error\n", "rfInit");
        }
        return -1;
    }
    // No module thread runs yet, so the state owned by the threads can be reset without their
    // locks. The device list still needs its mutex, because rf_found_device can be called from
    // elsewhere.
    serial_recovery_reset(rf_recovery);
    recvCutter = rf_frame_cutter_t{};
    rfAddrOld.store(0);
    g_rfChannelNo.store(0);
    sendCycle = RF_SEND_IDLE;
    rf_switch = rf_switch_t{};
    search_step = RF_SEARCH_START;
    {
        std::lock_guard<std::mutex> lock(public_rf_device.device_mutex);
        public_rf_device.rf_device_cache.clear();
        public_rf_device.last_answer = -1;
    }
    // Descriptor and run flags come before the threads, whose loops would otherwise end at their
    // first check.
    rfUartFd.store(fd);
    uart_thread_rx_flag.store(1);
    send_run_flag.store(1);
    try {
        threadRfUartId = std::thread(rfReciveHandle);
        threadRfSendId = std::thread(rfSendHandle);
    } catch (const std::system_error&) {
        std::printf("%s --->Create pthread thread_uart Error\n", "rfInit");
        uart_thread_rx_flag.store(0);
        send_run_flag.store(0);
        // If the second thread could not be created, the first is already running; it must be
        // joined before its descriptor is closed.
        if (threadRfUartId.joinable()) threadRfUartId.join();
        close(rfUartFd.exchange(-1));
        return -1;
    }
    std::printf("%s--->Create pthread thread_uart Success!\n", "rfInit");
    FLOG(HISTORY_TYPE_INFO, "RF module transport ready baud:%d format:8N1 flow:0", kRfBaud);
    return 0;
}

void rfStop() {
    std::lock_guard<std::mutex> life(rf_lifecycle_mutex);
    // Both flags are cleared before either join, so the threads wind down together. The port is
    // closed only after both have ended, so neither can use a closed descriptor.
    uart_thread_rx_flag.store(0);
    send_run_flag.store(0);
    if (threadRfUartId.joinable()) threadRfUartId.join();
    if (threadRfSendId.joinable()) threadRfSendId.join();
    std::lock_guard<std::mutex> port(rf_port_mutex);
    int f = rfUartFd.exchange(-1);
    if (f >= 0) close(f);
    std::lock_guard<std::mutex> lock(direct_mutex);
    direct_lane.clear();
}
