// The serial readers' reopen rule: back-off schedule, once-only fault marking and held-back log
// lines, and the open/raw/receive steps against a real pty reached through the path root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dali/serial_port.h"
#include "testutil/temp_root.h"

TEST(SerialRecovery, BackOffIsOneTwoFourThenFiveSeconds) {
    const uint64_t want[] = {1000, 2000, 4000, 5000, 5000, 5000};
    for (uint32_t a = 0; a < 6; ++a) EXPECT_EQ(serial_backoff_ms(a), want[a]) << a;
    EXPECT_EQ(serial_backoff_ms(40), 5000u);  // no overflow of the shift
}

TEST(SerialRecovery, FaultReopenSequenceSchedulesAndHoldsBackLines) {
    serial_recovery r;
    bool log = false;
    ASSERT_TRUE(serial_recovery_fault(r, 100, &log));
    EXPECT_TRUE(log);
    EXPECT_FALSE(serial_recovery_fault(r, 200, &log));  // already pending: marked once
    EXPECT_FALSE(log);
    // Failed reopens: 1, 2, 4, 5, 5 s; the first line at once, later ones once per 10 s.
    const struct {
        uint64_t now, retry_after;
        uint32_t logged;
    } steps[] = {{100, 1100, 1}, {1100, 3100, 0}, {3100, 7100, 0}, {7100, 12100, 0}, {12100, 17100, 5}};
    for (const auto& s : steps) {
        EXPECT_EQ(serial_recovery_failed(r, s.now), s.logged) << s.now;
        EXPECT_EQ(r.retry_after, s.retry_after) << s.now;
    }
    EXPECT_EQ(r.requested.load(), 1u);
    serial_recovery_reopened(r, 20000);
    EXPECT_EQ(r.requested.load(), 0u);
    EXPECT_EQ(r.retry_after, 21000u);
    // The next fault starts the back-off over; a fault line within 10 s of the last is held back.
    ASSERT_TRUE(serial_recovery_fault(r, 20500, &log));
    EXPECT_TRUE(log);
    EXPECT_EQ(serial_recovery_failed(r, 21000), 1u);
    EXPECT_EQ(r.retry_after, 22000u);
    serial_recovery_reopened(r, 22000);
    ASSERT_TRUE(serial_recovery_fault(r, 23000, &log));
    EXPECT_FALSE(log);
    serial_recovery_reset(r);
    ASSERT_TRUE(serial_recovery_fault(r, 23000, &log));
    EXPECT_TRUE(log);
}

TEST(SerialPort, OpensRawThroughThePathRootAndSeesTheHangUp) {
    TempRoot root;
    root.mkdir("/dev");
    root.write("/dev/plain", "");
    int m = -1, s = -1;
    ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    char name[128] = {};
    ASSERT_EQ(ttyname_r(s, name, sizeof name), 0);
    ASSERT_EQ(symlink(name, root.path("/dev/ttyS9").c_str()), 0);

    dali_serial_settings got{};
    int err = 0;
    EXPECT_EQ(serial_open_8n1("/dev/missing", 115200, &got, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(serial_open_8n1("/dev/plain", 115200, &got, &err), -2);
    EXPECT_EQ(err, ENOTTY);
    const int fd = serial_open_8n1("/dev/ttyS9", 1500000, &got, &err);
    ASSERT_GE(fd, 0) << strerror(err);
    EXPECT_EQ(got.baud, 1500000);
    EXPECT_EQ(got.data_bits, 8);
    EXPECT_EQ(got.parity, 'N');
    EXPECT_EQ(got.stop_bits, 1);
    EXPECT_EQ(got.flow, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);

    serial_recovery r;
    r.empty_reads = 3;
    serial_rx_step w = serial_rx_wait(r, fd, 10);
    EXPECT_EQ(w.kind, serial_rx_step::QUIET);
    EXPECT_EQ(w.fault, nullptr);
    EXPECT_EQ(r.empty_reads, 0u);
    const char bytes[] = "\x0D\x0A\x13";  // raw: no line discipline turns these around
    ASSERT_EQ(write(m, bytes, 3), 3);
    w = serial_rx_wait(r, fd, 5000);
    ASSERT_EQ(w.kind, serial_rx_step::READY);
    char buf[16] = {};
    const ssize_t n = read(fd, buf, sizeof buf);
    EXPECT_EQ(serial_rx_judge(r, n, 0).kind, serial_rx_step::READY);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string(bytes, 3));

    close(m);  // the peer goes away
    w = serial_rx_wait(r, fd, 5000);
    EXPECT_EQ(w.kind, serial_rx_step::AGAIN);
    EXPECT_STREQ(w.fault, "RX poll/hangup");
    EXPECT_EQ(w.err, EIO);
    close(fd);
    close(s);
    w = serial_rx_wait(r, -1, 10);
    EXPECT_STREQ(w.fault, "RX poll/hangup");
    EXPECT_EQ(w.err, EBADF);
}

TEST(SerialPort, ReadOutcomes) {
    serial_recovery r;
    for (int i = 1; i < 5; ++i) {
        const serial_rx_step e = serial_rx_judge(r, 0, 0);
        EXPECT_EQ(e.kind, serial_rx_step::AGAIN);
        EXPECT_EQ(e.fault, nullptr) << i;
    }
    serial_rx_step e = serial_rx_judge(r, -1, EAGAIN);  // the fifth empty read in a row
    EXPECT_STREQ(e.fault, "RX repeated empty read");
    EXPECT_EQ(e.err, EIO);
    r.empty_reads = 4;
    EXPECT_EQ(serial_rx_judge(r, 1, 0).kind, serial_rx_step::READY);
    EXPECT_EQ(r.empty_reads, 0u);
    EXPECT_EQ(serial_rx_judge(r, -1, EINTR).fault, nullptr);
    e = serial_rx_judge(r, -1, EIO);
    EXPECT_STREQ(e.fault, "RX read");
    EXPECT_EQ(e.err, EIO);
}
