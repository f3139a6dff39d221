// Logging of the single-bus program: console filter, queue limits, the file of each type, the
// size limits, the low-disk clean-up and the snapshot opener of the log download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/sda.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "testutil/clock_window.h"
#include "testutil/temp_root.h"

namespace {

// The cases queue messages with FLOG, run write_log_route until the queue is empty, and then read
// the files under a temporary root. The sda status and the free-space variable are shared by the
// whole process, so they are set back before each case. Because writing happens only when the
// route runs, a case can prepare file sizes or free space after queueing or before it and still
// control what the writer meets. Console output needs no such step: append_history prints during
// the call. The last case runs the writer, the snapshot opener and eight logging threads at once.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        // Without a card status the smaller size limit applies, and a case that sets another
        // status would otherwise pass it on to the next one.
        board_common_infor.sda_status = SDA_NONE;
        unsetenv("ORVANTIK_TEST_LOG_FREE_BYTES");
        root.mkdir("/tmp");
    }
    void TearDown() override { unsetenv("ORVANTIK_TEST_LOG_FREE_BYTES"); }
    int line_count(const std::string& abs) {
        std::string text = root.read(abs);
        // Only line ends are counted, so a last line that is still being written does not count as
        // arrived.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    void drain() {
        // A non-zero return means there may be more to write, so the loop ends only when the route
        // reports 0.
        while (write_log_route() != 0) {
        }
    }
    TempRoot root;
};

TEST_F(Log, MessagesUpTo200CharactersAreQueuedLongerOnesDropped) {
    // Both sides of the limit: 200 characters give 1 (queued), 201 give 255 (dropped whole, not
    // cut to 200).
    std::string ok(200, 'a'), too_long(201, 'b');
    EXPECT_EQ(FLOG(HISTORY_TYPE_INFO, "%s", ok.c_str()), 1);
    EXPECT_EQ(FLOG(HISTORY_TYPE_INFO, "%s", too_long.c_str()), 255);
    drain();
    std::string text = root.read("/tmp/gateway.log");
    EXPECT_NE(text.find(ok + "\n"), std::string::npos);
    // A single 'b' proves that some of the long message was written, because neither the line's
    // prefix nor the accepted message holds that letter in lower case.
    EXPECT_EQ(text.find('b'), std::string::npos);
    // "[DEBUG][mm-dd hh:mm:ss:ms][test_log][line]:message"
    EXPECT_EQ(text.rfind("[DEBUG][", 0), 0u) << text;
    // The name comes from this source file, without its folder and extension.
    EXPECT_NE(text.find("][test_log]["), std::string::npos) << text;
}

TEST_F(Log, EachTypeGoesToItsFile) {
    const struct {
        int type;
        const char* file;
    } table[] = {{0, "gateway.log"},          {1, "gateway.log"},      {2, "device.log"},     {3, "mqttServer.log"},
                 {4, "DebugSensor.log"},      {5, "SensorHandle.log"}, {6, "debugSensorOther.log"},
                 {7, "SensorContrl.log"},     {8, "sensorRoute.log"},  {9, "panel.log"},      {10, "system.log"},
                 {11, "automatic.log"},       {12, "gateway.log"},     {99, "gateway.log"}};
    // All fourteen lines are queued before the first is written, so the type must travel with each
    // message. Types 0, 1, 12 and 99 share gateway.log, which makes it the file for unknown types
    // too.
    for (const auto& r : table) FLOG(r.type, "type-%d-line", r.type);
    drain();
    // The "-line" ending keeps the numbers apart: "type-1-line" is not found inside
    // "type-12-line".
    for (const auto& r : table)
        EXPECT_NE(root.read(std::string("/tmp/") + r.file).find("type-" + std::to_string(r.type) + "-line"),
                  std::string::npos)
            << r.type;
}

TEST_F(Log, FileThatWouldPassItsLimitIsDeletedAndStartedAgain) {
    const struct {
        int sda;
        size_t existing;
        bool deleted;
    } table[] = {
        {SDA_SUCCESS, 5119990, true},   // the line takes it past 5,120,000
        {SDA_SUCCESS, 5120000, true},   // at the limit
        {SDA_SUCCESS, 5000000, false},
        {SDA_NONE, 1023990, true},      // under /tmp the limit is 1,024,000
        {SDA_NONE, 1000000, false},
    };
    for (const auto& r : table) {
        // Only the status changes between rows, not the path, so the same /tmp/device.log is held
        // to 5,120,000 bytes or to 1,024,000.
        board_common_infor.sda_status = r.sda;
        root.write("/tmp/device.log", std::string(r.existing, 'x'));
        // The message alone is 20 bytes, so with 5,119,990 present only 10 are left and the limit
        // is passed. It has no 'x', which lets the check below tell old content from new.
        FLOG(HISTORY_TYPE_DEVICE, "%s", "twenty-byte-message!");
        drain();
        std::string text = root.read("/tmp/device.log");
        if (r.deleted) {
            EXPECT_EQ(text.find('x'), std::string::npos) << r.existing;
            EXPECT_NE(text.find("twenty-byte-message!"), std::string::npos);
        } else {
            // Growth shows that the line was appended: from 5,000,000 bytes there are still
            // 120,000 to go before the limit.
            EXPECT_GT(text.size(), r.existing) << r.existing;
        }
    }
}

TEST_F(Log, LowDiskDeletesAllElevenLogsBeforeTheNextLine) {
    // The name table has eleven entries, 0 to 10, while message types go further, since types 0
    // and 1 share a file. An index here is therefore not a message type.
    for (int i = 0; i < 11; ++i) root.write(std::string("/tmp/") + gateway_log_file_name(i), "old\n");
    root.write("/tmp/other.txt", "kept\n");
    setenv("ORVANTIK_TEST_LOG_FREE_BYTES", "3000000", 1);
    FLOG(HISTORY_TYPE_PANEL, "after clean-up");
    drain();
    for (int i = 0; i < 11; ++i) {
        // Index 8 is panel.log, which the message itself creates again after the clean-up. Its
        // type is 9, one more than its index.
        if (i == 8) continue;
        EXPECT_FALSE(root.exists(std::string("/tmp/") + gateway_log_file_name(i))) << i;
    }
    EXPECT_EQ(root.read("/tmp/panel.log").find("old"), std::string::npos);
    EXPECT_NE(root.read("/tmp/panel.log").find("after clean-up"), std::string::npos);
    // The clean-up goes by the list of log names, so another file in the same folder stays.
    EXPECT_EQ(root.read("/tmp/other.txt"), "kept\n");

    setenv("ORVANTIK_TEST_LOG_FREE_BYTES", "5000000000", 1);  // plenty of room: logs stay
    root.write("/tmp/system.log", "old\n");
    FLOG(HISTORY_TYPE_SYSTEM, "kept");
    drain();
    // The old text must still be at the very start, which shows that the new line was added behind
    // it.
    EXPECT_EQ(root.read("/tmp/system.log").rfind("old\n", 0), 0u);
}

TEST_F(Log, LogsLargerThanTheFreeSpaceAreCleanedUp) {
    root.write("/tmp/gateway.log", std::string(4000000, 'x'));
    setenv("ORVANTIK_TEST_LOG_FREE_BYTES", "3500000", 1);
    FLOG(HISTORY_TYPE_INFO, "fresh");
    drain();
    EXPECT_EQ(root.read("/tmp/gateway.log").find('x'), std::string::npos);
}

TEST_F(Log, ConsoleShowsOnlyDebugInfoAndUrgent) {
    testing::internal::CaptureStdout();
    append_history("src/source/app/main.cpp", 12, HISTORY_TYPE_SYSTEM, "not shown");
    append_history("src/source/app/main.cpp", 13, HISTORY_TYPE_SENSORHANDLE, "urgent one");
    append_history("src/source/app/main.cpp", 14, HISTORY_TYPE_INFO, "info one");
    // A path without a slash gives an empty name, hence the "[][15]" looked for below.
    append_history("nofolder.cpp", 15, HISTORY_TYPE_DEBUG, "debug one");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    EXPECT_NE(out.find("[URGENT]["), std::string::npos) << out;
    EXPECT_NE(out.find("][main][13]:urgent one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO  ]["), std::string::npos) << out;
    EXPECT_NE(out.find("][][15]:debug one"), std::string::npos) << out;
}

// The console line, byte for byte, beside the layout "[%-6s][%02d-%02d %02d:%02d:%02d:%d][%s][%d]:%s"
// written with printf for each millisecond the call may have read: the three levels, line
// numbers, names with several dots or a leading one, a path without "/" (no name) and none;
// lines of one thread a second apart show the second they were written in.
TEST_F(Log, ConsoleLineMatchesItsLayoutExactly) {
    struct line_case {
        const char* file;
        int line;
        int type;
    };
    // Expected names: "x.y.cpp" loses only its last extension and gives "x.y", ".hidden" gives an
    // empty name because its last dot comes first, and "Makefile" stays whole.
    const std::vector<line_case> cases = {
        {"src/source/app/main.cpp", 5, HISTORY_TYPE_DEBUG},   {"src/source/app/main.cpp", 0, HISTORY_TYPE_INFO},
        {"src/source/app/x.y.cpp", 123456, HISTORY_TYPE_SENSORHANDLE}, {"src/source/app/.hidden", -3, HISTORY_TYPE_INFO},
        {"src/source/app/Makefile", 42, HISTORY_TYPE_DEBUG},  {"nofolder.cpp", 1, HISTORY_TYPE_DEBUG},
        {nullptr, 2, HISTORY_TYPE_INFO},
    };
    // Builds the expected line independently of the logger, for one given time, so that it can be
    // tried for several candidate times.
    auto reference = [](const line_case& c, const timespec& ts) {
        struct tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        std::string name;
        if (c.file && std::strrchr(c.file, '/')) {
            name = std::strrchr(c.file, '/') + 1;
            if (name.rfind('.') != std::string::npos) name.erase(name.rfind('.'));
        }
        const char* level = c.type == HISTORY_TYPE_DEBUG ? "DEBUG" : c.type == HISTORY_TYPE_INFO ? "INFO" : "URGENT";
        char b[512];
        // The milliseconds have no leading zeros: 7 ms is printed as ":7", not ":007".
        snprintf(b, sizeof b, "[%-6s][%02d-%02d %02d:%02d:%02d:%d][%s][%d]:%s\n", level, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), name.c_str(), c.line,
                 "probe x");
        return std::string(b);
    };
    // The second round repeats the cases in a later second, so a date and time text kept from the
    // first round would show up as a mismatch.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.file ? c.file : "(null)") + " line " + std::to_string(c.line));
            timespec t0{}, t1{};
            testing::internal::CaptureStdout();
            // The two clock readings enclose just the call. The exact time it read is unknown, but
            // it must lie between them.
            clock_gettime(CLOCK_REALTIME, &t0);
            append_history(c.file, c.line, c.type, "probe %s", "x");
            clock_gettime(CLOCK_REALTIME, &t1);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(matches_in_window(out, t0, t1, [&](const timespec& t) { return reference(c, t); }))
                << out << " expected like " << reference(c, t0);
        }
        if (round == 0) {  // the next second, for the date kept from this one
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            // Sleeps to 5 ms past the next full second: at 300,000,000 ns into a second this waits
            // 705,000,000 ns.
            std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 5000000L));
        }
    }
}

TEST_F(Log, BuildLogPath) {
    char buf[16];
    // The result has 10 characters and needs 11 bytes with its end mark, so it fits in 16.
    EXPECT_EQ(build_log_path(buf, sizeof buf, "/tmp", "a.log"), 0);
    EXPECT_STREQ(buf, "/tmp/a.log");
    // A slash already at the end of the folder is not doubled.
    EXPECT_EQ(build_log_path(buf, sizeof buf, "/tmp/", "a.log"), 0);
    EXPECT_STREQ(buf, "/tmp/a.log");
    // This path would take 22 characters plus the end mark. It is refused, not cut short, as are a
    // size of 0 and a null buffer.
    EXPECT_EQ(build_log_path(buf, sizeof buf, "/tmp/", "much-too-long.log"), -1);
    EXPECT_EQ(build_log_path(buf, 0, "/tmp/", "a"), -1);
    EXPECT_EQ(build_log_path(nullptr, sizeof buf, "/tmp/", "a"), -1);
    EXPECT_EQ(gateway_log_file_name(10), std::string("automatic.log"));
    EXPECT_EQ(gateway_log_file_name(11), nullptr);
}

TEST_F(Log, SnapshotOpensOnlyTheElevenRegularLogFiles) {
    std::string base = root.path("/tmp");
    root.write("/tmp/gateway.log", "hello\n");
    root.write("/tmp/gateway.log.1", "old\n");
    root.mkdir("/tmp/device.log");
    std::filesystem::create_symlink(root.path("/tmp/gateway.log"), root.path("/tmp/panel.log"));
    struct stat st{};
    int fd = open_gateway_log_snapshot(base.c_str(), "gateway.log", &st);
    ASSERT_GE(fd, 0);
    // The caller gets the size through st along with the descriptor; "hello\n" is 6 bytes.
    EXPECT_EQ(st.st_size, 6);
    close(fd);
    // The name must be one from the list. The first entry exists and the second leads to a real
    // log, yet both are refused.
    for (const char* bad : {"gateway.log.1", "../tmp/gateway.log", "sub/gateway.log", ""}) {
        // A successful call need not clear errno, so it is zeroed to keep an earlier EINVAL from
        // satisfying the check.
        errno = 0;
        EXPECT_EQ(open_gateway_log_snapshot(base.c_str(), bad, &st), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    errno = 0;
    // An allowed name is not enough: here it belongs to a directory, which gives EINVAL.
    EXPECT_EQ(open_gateway_log_snapshot(base.c_str(), "device.log", &st), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The link points to a proper log in the same folder, but links are not followed.
    EXPECT_EQ(open_gateway_log_snapshot(base.c_str(), "panel.log", &st), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(open_gateway_log_snapshot(base.c_str(), "system.log", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Log, LinesFromManyThreadsArriveWholeWhileTheDownloadOpensTheFile) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) write_log_route();
    });
    std::thread reader([&] {
        std::string base = root.path("/tmp");
        while (!stop) {
            struct stat st{};
            int fd = open_gateway_log_snapshot(base.c_str(), "gateway.log", &st);
            if (fd >= 0) close(fd);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < 30; ++i) FLOG(HISTORY_TYPE_INFO, "thread %d line %d end", t, i);
        });
    for (auto& l : loggers) l.join();
    // Waits at most 500 times 10 ms, about five seconds, for the 240 lines of 8 threads with 30
    // each. Stopping the writer earlier could leave lines in the queue.
    for (int i = 0; i < 500 && line_count("/tmp/gateway.log") < 240; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    writer.join();
    reader.join();
    // The file is read only after both threads have ended, so no line can be half written at this
    // point.
    std::istringstream in(root.read("/tmp/gateway.log"));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // Start and end of each line are checked because mixed writes of two threads would break
        // one of them even if the line count were right.
        EXPECT_EQ(line.rfind("[DEBUG][", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    }
    EXPECT_EQ(lines, 240);
}

}  // namespace
