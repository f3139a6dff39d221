// Single-bus MCU link on a pseudo-terminal: receive rules (lengths, CRC, end pair, resync),
// drop counting, the memory-bank query table with an injected clock, pacing and resends of
// queued frames against a scripted MCU, whole-frame writes from many threads, and recovery
// from a stalled and from a hung-up port.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "testutil/mcu_frames.h"
#include "testutil/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes frame(uint16_t cmd, const Bytes& p) { return mcu_frame(0xA2, 0x2A, cmd, p); }
// A parameter reply for address a: reaches the decoder as (0x7003, a).
Bytes param(uint8_t a) { return frame(0x7003, {a, 0, 0, 0, 0x55}); }

std::mutex g_rec_mutex;
std::vector<uint32_t> g_params;  // addresses of the 0x7003 replies decoded

device_status_bak_t rec_update(uint32_t ca, const uint8_t*, uint16_t, uint16_t cmd) {
    if (cmd == 0x7003) {
        std::lock_guard<std::mutex> lock(g_rec_mutex);
        g_params.push_back(ca);
    }
    return device_status_bak_t{};
}
const dali_dispatch_sinks_t kSinks = [] {
    dali_dispatch_sinks_t s{};
    s.update_status = rec_update;
    return s;
}();

std::atomic<uint64_t> g_now{1000};
uint64_t fake_clock() { return g_now.load(); }

std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// Scripted MCU on the master side: splits what the gateway writes into frames and answers each
// A1 1A frame with a queue acknowledgement from the script.
class FakeMcu {
public:
    explicit FakeMcu(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }
    ~FakeMcu() {
        run_ = false;
        thread_.join();
    }
    void set_reader(bool on) { reading_ = on; }
    // Room to report for the n-th acknowledgement (0-based); -1 = no acknowledgement.
    void set_ack_script(std::function<int(int)> f) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(f);
    }
    struct Seen {
        Clock::time_point at;
        Bytes bytes;
    };
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    bool wait_frames(size_t n, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (seen().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen().size() >= n;
    }

private:
    void run() {
        uint8_t b[4096];
        while (run_) {
            if (!reading_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = read(fd_, b, sizeof b);
            for (ssize_t i = 0; i < n; ++i) take(b[i]);
        }
    }
    void take(uint8_t c) {
        buf_.push_back(c);
        if (buf_.size() >= 6) {
            const size_t want = static_cast<size_t>(buf_[4] << 8 | buf_[5]) + 10;
            if (buf_.size() == want) {
                std::function<int(int)> script;
                int n;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    seen_.push_back({Clock::now(), buf_});
                    script = script_;
                    n = acks_++;
                }
                const bool dali = buf_[0] == 0xA1;
                const uint16_t cmd = static_cast<uint16_t>(buf_[2] << 8 | buf_[3]);
                buf_.clear();
                const int room = script ? script(n) : 512;
                if (dali && room >= 0) {
                    Bytes a = frame(cmd, {0x00, static_cast<uint8_t>(room >> 8), static_cast<uint8_t>(room)});
                    (void)!write(fd_, a.data(), a.size());
                }
            }
        }
    }
    int fd_;
    std::atomic<bool> run_{true}, reading_{true};
    std::thread thread_;
    std::mutex mu_;
    std::function<int(int)> script_;
    std::vector<Seen> seen_;
    int acks_ = 0;
    Bytes buf_;
};

class UartDali : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVANTIK_TEST_UART_INIT_WAIT_US", "0", 1);
        frame_init();
        uart_dali_reset_for_test();
        dali_cmd_flags_clear();
        {
            std::lock_guard<std::mutex> lock(g_rec_mutex);
            g_params.clear();
        }
        dali_dispatch_set_sinks(&kSinks);
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        link_ = root_.path("/ttyS1");
        ASSERT_EQ(symlink(ttyname(slave_), link_.c_str()), 0);
        ASSERT_EQ(uart_dali_init(link_.c_str()), 0);
    }
    void TearDown() override {
        uart_dali_stop();
        mcu_.reset();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        uart_dali_set_clock(nullptr);
        dali_dispatch_set_sinks(nullptr);
    }
    void mcu_send(const Bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    std::vector<uint32_t> params_after(size_t n, int ms = 2000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(g_rec_mutex);
                if (g_params.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(g_rec_mutex);
        return g_params;
    }
    void start_mcu() { mcu_ = std::make_unique<FakeMcu>(master_); }

    TempRoot root_;
    std::string link_;
    int master_ = -1, slave_ = -1;
    std::unique_ptr<FakeMcu> mcu_;
};

TEST_F(UartDali, ReceiveRules) {
    Bytes in;
    auto add = [&](const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); };
    add(param(1));                                      // plain frame
    add(frame(0x7003, {9}));                            // length 1: invalid_length
    add(param(2));
    Bytes big = mcu_frame_body(0xA2, 0x2A, 0x7003, Bytes(128, 0));  // length 128: invalid_length
    add(big);
    add(param(3));
    Bytes bad = param(99);
    bad[bad.size() - 3] ^= 0xFF;  // crc_mismatch
    add(bad);
    // A payload whose CRC is 0000: refused even though it matches.
    {
        Bytes prefix{0x70, 0x03, 0x00, 0x06, 77, 0, 0, 0};
        const uint16_t c = Modbus_CRC16(prefix.data(), prefix.size());
        Bytes zz =
            mcu_frame_body(0xA2, 0x2A, 0x7003, {77, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
        ASSERT_EQ(zz[zz.size() - 2], 0);
        ASSERT_EQ(zz[zz.size() - 1], 0);
        add(zz);
        add({0x0D, 0x13});
    }
    add(mcu_frame_body(0xA2, 0x2A, 0x7003, {4, 0, 0, 0}));  // CRC then 13 only
    add({0x13});
    add(mcu_frame_body(0xA4, 0x4A, 0x7003, {5, 0, 0, 0}));  // CRC 0D 0D 13, second start pair
    add({0x0D, 0x0D, 0x13});
    add(mcu_frame_body(0xA8, 0x8A, 0x7003, {6, 0, 0, 0}));  // noise before the end pair
    add({0x55, 0x0D, 0x13});
    add(mcu_frame_body(0xA2, 0x2A, 0x7003, {7, 0, 0, 0}));  // end pair lost: the next start pair resyncs
    add(param(8));
    add(mcu_frame_body(0xA3, 0x3A, 0x7003, {66, 0, 0, 0}));  // start pair of another gateway: ignored
    add({0x0D, 0x13});
    add(param(9));
    for (uint8_t b : in) mcu_send({b});  // one byte per write
    EXPECT_EQ(params_after(9), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(uart_dali_rx_drop_total(), 4u);

    // Two frames in one write arrive both.
    Bytes two = param(10);
    Bytes p11 = param(11);
    two.insert(two.end(), p11.begin(), p11.end());
    mcu_send(two);
    EXPECT_EQ(params_after(11).size(), 11u);
}

TEST_F(UartDali, BankQueriesAreSpacedDeferredMatchedAndExpired) {
    uart_dali_set_clock(fake_clock);
    g_now = 100000;
    start_mcu();
    mcu_->set_ack_script([](int) { return -1; });
    auto query = [](uint8_t type, uint8_t addr, uint8_t count) {
        return mcu_frame(0xA1, 0x1A, 0x7092, {type, 0x80, 0x10, count, addr});
    };
    auto write = [](const Bytes& f) { return uart_dali_write(f.data(), static_cast<uint16_t>(f.size())); };
    dali_bank_query_t t[UART_BANK_QUERY_SLOTS];
    uint64_t defer = 0;

    ASSERT_EQ(write(query(0x36, 3, 4)), 15);  // other type: written, not registered
    ASSERT_EQ(write(query(0x34, 3, 0)), 15);  // count 0: likewise
    EXPECT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 0);
    EXPECT_EQ(uart_dali_bank_query_busy(), 0);

    ASSERT_EQ(write(query(0x34, 3, 4)), 15);
    ASSERT_EQ(write(query(0x34, 3, 4)), 15);  // same address, type, bank, offset
    ASSERT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 2);
    EXPECT_EQ(t[0].deadline_ms, 105000u);
    EXPECT_EQ(t[1].deadline_ms, 110000u);
    EXPECT_EQ(t[0].address, 3);
    EXPECT_EQ(uart_dali_bank_query_busy(), 1);

    // One reply completes the older one only.
    g_now = 100100;
    mcu_send(frame(0x7092, {3, 0x34, 0x80, 0x10, 1, 2, 3, 4}));
    for (int i = 0; i < 200 && uart_dali_bank_query_snapshot(t, 64, &defer) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 1);
    EXPECT_EQ(t[0].deadline_ms, 110000u);
    // A reply with too little data completes nothing.
    mcu_send(frame(0x7092, {3, 0x34, 0x80, 0x10, 1, 2}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 1);

    // Past its deadline the query expires.
    g_now = 110000;
    EXPECT_EQ(uart_dali_bank_query_busy(), 0);

    // 64 fill the table; the 65th is written, not registered, and defers the next ones.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(write(query(0x35, static_cast<uint8_t>(2 * (i % 60) + 1), 2)), 15);
    ASSERT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 64);
    EXPECT_EQ(defer, 0u);
    ASSERT_EQ(write(query(0x35, 5, 2)), 15);
    EXPECT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 64);
    EXPECT_EQ(defer, 110000u + 65 * 5000u);
    g_now = 110000 + 64 * 5000;  // every query expired, the deferral not yet passed
    EXPECT_EQ(uart_dali_bank_query_busy(), 1);
    EXPECT_EQ(uart_dali_bank_query_snapshot(t, 64, &defer), 0);
    g_now = defer;
    EXPECT_EQ(uart_dali_bank_query_busy(), 0);
}

uint8_t queue(const Bytes& f, uint16_t cmdSum, uint8_t type) {
    return uartTxFrameWrite(f.data(), static_cast<uint16_t>(f.size()), cmdSum, type);
}
Bytes dali_frame(uint8_t n) {
    Bytes p{0x00, n};
    for (uint8_t i = 0; i < n; ++i) {
        p.push_back(static_cast<uint8_t>(2 * i));
        p.push_back(0xFE);
    }
    return mcu_frame(0xA1, 0x1A, 0x1F02, p);
}

long gap_ms(const FakeMcu::Seen& a, const FakeMcu::Seen& b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
}

TEST_F(UartDali, QueuedFramesArePacedAndRefusalsCountPerFrame) {
    start_mcu();
    // Acks: frame A is refused once then taken; frame B is refused once then taken; frame C is
    // refused twice and dropped; frame D goes through.
    mcu_->set_ack_script([](int n) { return (n == 0 || n == 2 || n == 4 || n == 5) ? 2 : 512; });
    const Bytes A = dali_frame(3), B = dali_frame(4), C = dali_frame(5), D = dali_frame(1);
    ASSERT_EQ(queue(A, 3, 1), FRAME_RING_OK);
    ASSERT_EQ(queue(B, 4, 1), FRAME_RING_OK);
    ASSERT_EQ(queue(C, 5, 1), FRAME_RING_OK);
    ASSERT_EQ(queue(D, 1, 1), FRAME_RING_OK);
    ASSERT_TRUE(mcu_->wait_frames(7, 20000));
    // The flag falls once the ring has stayed empty for a while; give a loaded machine time.
    for (int i = 0; i < 500 && gDaliCmdFlagObj.uartFrameFlag.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto s = mcu_->seen();
    std::vector<std::string> got;
    for (const auto& x : s) got.push_back(hex(x.bytes));
    // B is resent after its first refusal even though A was refused before it.
    EXPECT_EQ(got, (std::vector<std::string>{hex(A), hex(A), hex(B), hex(B), hex(C), hex(C), hex(D)}));
    ASSERT_EQ(s.size(), 7u);
    EXPECT_GE(gap_ms(s[0], s[1]), 500);  // back-off after a refusal
    EXPECT_GE(gap_ms(s[2], s[3]), 500);
    EXPECT_GE(gap_ms(s[1], s[2]), 40);  // pacing of a 3-command frame
    EXPECT_EQ(gDaliCmdFlagObj.uartFrameFlag.load(), 0) << "cleared once the ring stayed empty";
}

TEST_F(UartDali, SceneBatchIsWrittenTwiceAndFrameFlagFollowsTheRing) {
    start_mcu();
    const Bytes S = dali_frame(10);
    ASSERT_EQ(queue(S, 10, 2), FRAME_RING_OK);
    ASSERT_TRUE(mcu_->wait_frames(1, 5000));
    EXPECT_EQ(gDaliCmdFlagObj.uartFrameFlag.load(), 1);
    ASSERT_TRUE(mcu_->wait_frames(2, 10000));
    const auto s = mcu_->seen();
    EXPECT_EQ(s[1].bytes, S);
    EXPECT_GE(gap_ms(s[0], s[1]), 1900);  // the second write waits for the scene batch
}

TEST_F(UartDali, ConcurrentWritersNeverInterleaveBytes) {
    start_mcu();
    mcu_->set_ack_script([](int) { return -1; });
    const uint32_t gen0 = uart_dali_get_tx_generation();
    std::vector<std::thread> th;
    for (int t = 0; t < 8; ++t)
        th.emplace_back([t] {
            const Bytes f = dali_frame(static_cast<uint8_t>(t + 1));
            for (int i = 0; i < 25; ++i) uart_dali_write(f.data(), static_cast<uint16_t>(f.size()));
        });
    for (auto& x : th) x.join();
    ASSERT_TRUE(mcu_->wait_frames(200, 5000));
    for (const auto& s : mcu_->seen()) EXPECT_EQ(s.bytes, dali_frame(s.bytes[7])) << hex(s.bytes);
    EXPECT_EQ(uart_dali_get_tx_generation() - gen0, 200u);
}

TEST_F(UartDali, StalledPortFailsWritesAndRecovers) {
    start_mcu();
    mcu_->set_ack_script([](int) { return -1; });
    mcu_->set_reader(false);
    const Bytes f = dali_frame(60);
    int written = 0, result = 1;
    for (int i = 0; i < 20000 && result != 0; ++i) {
        result = uart_dali_write(f.data(), static_cast<uint16_t>(f.size()));
        if (result) ++written;
    }
    ASSERT_EQ(result, 0) << "a port that takes nothing fails the write instead of blocking";
    mcu_->set_reader(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(uart_dali_write(f.data(), static_cast<uint16_t>(f.size())), static_cast<int>(f.size()));
}

TEST_F(UartDali, HungUpPortIsOpenedAgain) {
    mcu_send(param(1));
    ASSERT_EQ(params_after(1).size(), 1u);
    // The MCU side goes away; a new one appears behind the same device path. The path moves to
    // the new pty before the old one closes: a reopen in between must not find the old number,
    // which another test's pty may be given.
    const int old_master = master_, old_slave = slave_;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(ttyname(slave_), link_.c_str()), 0);
    close(old_master);
    close(old_slave);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mcu_send(param(2));
    EXPECT_EQ(params_after(2), (std::vector<uint32_t>{1, 2}));
    start_mcu();
    dali_clear_fifo();
    ASSERT_TRUE(mcu_->wait_frames(1, 2000));
    EXPECT_EQ(hex(mcu_->seen()[0].bytes), "A1 1A FD 02 00 04 00 00 FD FD C7 DD 0D 13");
}

}  // namespace
