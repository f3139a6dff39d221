// Logging: files by type, the size rule, the console filter, line cutting and the disk watch with
// its rsyslog restart through recorded commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "testutil/clock_window.h"
#include "testutil/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Drives the logger along its two paths. printf_log puts a line in a shared ring and
// write_log_route takes it out and appends it to the file of its type under a temporary /DALI/log,
// so a test must drain the ring before it reads a file. append_history prints to the console when
// a switch in function_infor lets it, and is checked on captured stdout. The disk watch is stepped
// by counted housekeeping passes, with the free space given by an environment variable. The ring,
// the switches and the environment outlive a test, so they are initialised or put back around each
// use.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        root.mkdir("/DALI/log");
    }
    // write_log_route returns 1 for a line taken from the ring and 0 once it is empty. The loop
    // runs on the test's own thread, so the files are complete when it returns.
    void drain() {
        while (write_log_route() == 1) {
        }
    }
    TempRoot root;
};

// Sends one line for each row, then checks both that it arrived and that no further file appeared.
// Type 12 is routed by its text: a DALI8, DALI16 or DALI24 in the message picks that monitor file,
// and a message with none of them goes to monitor.log.
TEST_F(Log, EachTypeGoesToItsFile) {
    struct row {
        int type;
        const char* text;
        const char* file;
    };
    const std::vector<row> rows = {
        {0, "t0", "gateway.log"},          {1, "t1", "gateway.log"},
        {2, "t2", "device.log"},           {3, "t3", "mqttServer.log"},
        {4, "t4", "mqttsServer.log"},      {5, "t5", "DebugSensor.log"},
        {6, "t6", "SensorHandle.log"},     {7, "t7", "debugSensorOther.log"},
        {8, "t8", "SensorContrl.log"},     {9, "t9", "sensorRoute.log"},
        {10, "t10", "panel.log"},          {11, "t11", "system.log"},
        {12, "bus DALI8 x", "DALI8_Monitor.log"}, {12, "bus DALI16 x", "DALI16_Monitor.log"},
        {12, "bus DALI24 x", "DALI24_Monitor.log"}, {12, "bus none", "monitor.log"},
        {13, "t13", "dali.log"},           {14, "t14", "uart2Send.log"},
    };
    for (const auto& r : rows) ASSERT_EQ(printf_log("x/src/source/app/f.cpp", 7, r.type, "%s", r.text), 1);
    // A type with no file still returns 1, so the return value does not tell whether a line will
    // reach the disk; the file count at the end does.
    ASSERT_EQ(printf_log("f.cpp", 7, 15, "%s", "never"), 1);
    drain();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string body = root.read(std::string("/DALI/log/") + r.file);
        // With the newline in the search, the text has to close its line: a longer text that
        // merely starts with the same characters would not match.
        EXPECT_NE(body.find(std::string(r.text) + "\n"), std::string::npos) << body;
    }
    // DALI16 is not mistaken for DALI8 and so on: each monitor file holds one line.
    for (const char* f : {"DALI8_Monitor.log", "DALI16_Monitor.log", "DALI24_Monitor.log", "monitor.log"}) {
        std::string body = root.read(std::string("/DALI/log/") + f);
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << f;
    }
    int files = 0;
    for (auto& e : fs::directory_iterator(root.path("/DALI/log"))) {
        (void)e;
        ++files;
    }
    // 18 rows make 17 files because types 0 and 1 share gateway.log.
    EXPECT_EQ(files, 17);  // type 15 wrote nothing
}

// The prefix shrinks with the type: a system line has date, level, file name and line number, a
// DALI line has level and line number, a monitor line has just the date.
TEST_F(Log, LineLayoutsByType) {
    printf_log("/a/src/source/board/board.cpp", 42, HISTORY_TYPE_SYSTEM, "hello %d", 5);
    printf_log("/a/src/source/dali/uart7.cpp", 43, HISTORY_TYPE_DALI, "bus");
    printf_log("/a/src/source/dali/uart7.cpp", 44, HISTORY_TYPE_MONITOR, "mon");
    drain();
    std::string sys = root.read("/DALI/log/system.log");
    EXPECT_TRUE(sys.rfind("[", 0) == 0);
    EXPECT_NE(sys.find("][INFO][board][42]:hello 5\n"), std::string::npos) << sys;
    // There is no clock value in this layout, so the whole file can be compared.
    EXPECT_EQ(root.read("/DALI/log/dali.log"), "[INFO][43]:bus\n");
    std::string mon = root.read("/DALI/log/monitor.log");
    // The date changes with the clock, so its length is compared with a sample of 21 bytes. This
    // has to be an ASSERT: on an empty file the size() - 6 below would wrap round and substr would
    // throw.
    ASSERT_EQ(mon.size(), std::string("[12-21 10:11:12]:mon\n").size()) << mon;
    EXPECT_EQ(mon.substr(mon.size() - 6), "]:mon\n");
}

TEST_F(Log, LongMessagesAndNamesAreCut) {
    std::string long_msg(1600, 'm');
    ASSERT_EQ(printf_log("f.cpp", 1, HISTORY_TYPE_SYSTEM, "%s", long_msg.c_str()), 1);
    uint8_t buf[FRAME_LOG_PAYLOAD];
    uint16_t n = 0;
    uint8_t type = 0;
    // Read straight from the ring, before any drain, to see the length and type as they were
    // queued: 1600 characters go in and 1023 bytes come out, newline included.
    ASSERT_EQ(logFrameRead(buf, &n, &type), FRAME_RING_OK);
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(buf[n - 1], '\n');  // the cut line still ends with its newline
    EXPECT_EQ(type, HISTORY_TYPE_SYSTEM);

    // A base name of 130 characters is over the limit, and the two paths treat it differently: the
    // file line leaves the name empty, while the console line further down keeps its first 127
    // characters.
    std::string long_name = "/x/" + std::string(130, 'n') + ".cpp";
    printf_log(long_name.c_str(), 9, HISTORY_TYPE_SYSTEM, "short");
    drain();
    EXPECT_NE(root.read("/DALI/log/system.log").find("][INFO][][9]:short\n"), std::string::npos);

    // append_history prints nothing while its switch is off. The flag is cleared again before the
    // check so that a failure cannot leave it on for later tests.
    function_infor.common_debug_flag = 1;
    testing::internal::CaptureStdout();
    append_history(long_name.c_str(), 9, HISTORY_TYPE_INFO, "short");
    std::string out = testing::internal::GetCapturedStdout();
    function_infor.common_debug_flag = 0;
    EXPECT_NE(out.find("][" + std::string(127, 'n') + "][9]:short\n"), std::string::npos) << out;
}

// The limit is strict and is tested before the write. At 10240001 bytes the file is emptied and
// then holds the new line alone; at 10240000 it is kept, and the append takes it over the limit.
TEST_F(Log, FileOverTheLimitIsEmptiedBeforeTheNextLine) {
    struct stat st {};
    root.write("/DALI/log/device.log", std::string(10240001, 'x'));
    root.write("/DALI/log/panel.log", std::string(10240000, 'x'));
    printf_log("f.cpp", 1, HISTORY_TYPE_DEVCIE, "fresh");
    printf_log("f.cpp", 1, HISTORY_TYPE_PANEL, "kept");
    drain();
    std::string dev = root.read("/DALI/log/device.log");
    EXPECT_NE(dev.find("fresh\n"), std::string::npos);
    EXPECT_LT(dev.size(), 200u);
    ASSERT_EQ(stat(root.path("/DALI/log/panel.log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 10240000);
}

// Four producers and one consumer share the ring. No line may be lost or doubled, and the lines of
// one thread must keep their order, while those of different threads may mix freely. The 8000
// short lines stay far below the size limit, so the file is not emptied on the way.
TEST_F(Log, ManyThreadsLogWhileTheWriterDrains) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            if (write_log_route() == 0) std::this_thread::yield();
        }
        // Lines may have been queued between the last empty read and the sight of done, so the
        // ring is drained once more before the thread ends.
        while (write_log_route() == 1) {
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([t] {
            // A result other than 1 means the line was not queued, so it is tried again with the
            // same number; going on to the next would leave a gap in the sequence.
            for (int i = 0; i < kEach; ++i)
                while (printf_log("f.cpp", 1, HISTORY_TYPE_SENSOR, "t%d n%d", t, i) != 1) std::this_thread::yield();
        });
    for (auto& l : loggers) l.join();
    // Set after the loggers are joined. Any earlier, the writer could find the ring empty and stop
    // while lines were still coming.
    done = true;
    writer.join();
    std::istringstream in(root.read("/DALI/log/DebugSensor.log"));
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int t = -1, n = -1;
        auto p = line.find("]:t");
        ASSERT_NE(p, std::string::npos) << line;
        // p + 2 skips the "]:" that ends the prefix, leaving sscanf at the "t" of the text.
        ASSERT_EQ(sscanf(line.c_str() + p + 2, "t%d n%d", &t, &n), 2) << line;
        // t indexes next below, so its range is asserted first.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(n, next[t]) << line;
        // Goes on from the number just read, so a single lost line fails once and not for all the
        // lines after it.
        next[t] = n + 1;
    }
    EXPECT_EQ(lines, kThreads * kEach);
}

// The writer consumes a line even if its file cannot be opened: the first call returns 1 and the
// second finds the ring empty. A missing directory therefore does not block the queue, and it is
// not created again.
TEST_F(Log, MissingDirectoryLosesLinesQuietly) {
    fs::remove_all(root.path("/DALI/log"));
    EXPECT_EQ(printf_log("f.cpp", 1, HISTORY_TYPE_SYSTEM, "lost"), 1);
    EXPECT_EQ(write_log_route(), 1);
    EXPECT_EQ(write_log_route(), 0);
    EXPECT_FALSE(root.exists("/DALI/log/system.log"));
}

struct filter_case {
    const char* path;
    int type;
    // A pointer to member, so that a row can name the one switch that is turned on for it.
    std::atomic<uint8_t> function_infor_class::*sw;  // null: no switch set
    bool printed;
};

TEST(AppendHistory, ModuleFilterTable) {
    using F = function_infor_class;
    // The directory in the path picks the switch, but some files have their own: in app, the mqtt_
    // files follow enable_mqtt_handle while main.cpp follows common_debug_flag. The rows expecting
    // false turn on a neighbouring switch and show that it does not let the line through.
    const std::vector<filter_case> cases = {
        {"/r/src/source/sensor/sensor.cpp", 0, &F::sensor_debug_flag, true},
        {"/r/src/source/sensor/sensor.cpp", 0, &F::common_debug_flag, false},
        {"/r/src/source/key_oled/key.cpp", 1, &F::panel_debug_flag, true},
        {"/r/src/source/mqttServer/m.cpp", 1, &F::enable_mqtts_flag, true},
        {"/r/src/source/mqtt/m.cpp", 1, &F::enable_mqtt_infor, true},
        {"/r/src/source/app/mqtt_handle.cpp", 1, &F::enable_mqtt_handle, true},
        {"/r/src/source/app/mqtt_peripheral_cmd.cpp", 1, &F::enable_mqtt_handle, true},
        {"/r/src/source/app/mqtt_peripheral_cmd.cpp", 1, &F::common_debug_flag, false},
        {"/r/src/source/app/main.cpp", 1, &F::enable_mqtt_handle, false},
        {"/r/src/source/app/main.cpp", 1, &F::common_debug_flag, true},
        {"/r/src/source/dali/uart2.cpp", 0, &F::uart2_debug_falg, true},
        {"/r/src/source/dali/uart2.cpp", 0, &F::dali_debug_flag, false},
        {"/r/src/source/dali/frame_ring.cpp", 0, &F::uart2_debug_falg, true},
        {"/r/src/source/dali/dali_cmd.cpp", 0, &F::dali_gear_flag, true},
        {"/r/src/source/dali/rfUart.cpp", 0, &F::dali_rf_flag, true},
        {"/r/src/source/tcp/httpServer.cpp", 0, &F::http_debug_flag, true},
        {"/r/src/source/tcp/httpServer.cpp", 0, &F::tcp_debug_flag, false},
        {"/r/src/source/board/rtc.cpp", 0, &F::enable_rtc_flag, true},
        {"/r/src/source/board/board.cpp", 0, &F::enable_rtc_flag, false},
        {"/r/src/source/device/device.cpp", 2, &F::dali_device_flag, false},  // only DEBUG and INFO print
        {"/r/src/source/device/device.cpp", 1, &F::dali_device_flag, true},
        {"/r/src/source/app/main.cpp", 15, &F::common_debug_flag, false},
        {"/r/src/source/app/main.cpp", 0, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.type));
        if (c.sw) (function_infor.*(c.sw)).store(1);
        testing::internal::CaptureStdout();
        append_history(c.path, 5, c.type, "probe %d", 1);
        std::string out = testing::internal::GetCapturedStdout();
        // Switched off before the checks, so that just one switch is on in any row.
        if (c.sw) (function_infor.*(c.sw)).store(0);
        EXPECT_EQ(out.find("probe 1") != std::string::npos, c.printed) << out;
        if (c.printed) {
            // rfind from position 0 matches at the start alone. The level is padded to six
            // characters, hence the blanks after DEBUG and INFO.
            EXPECT_EQ(out.rfind(c.type == 0 ? "[DEBUG ][" : "[INFO  ][", 0), 0u) << out;
            EXPECT_NE(out.find("][5]:probe 1\n"), std::string::npos) << out;
        }
    }
}

// The console line, byte for byte, beside the layout "[%-6s][%02d-%02d %02d:%02d:%02d:%ld][%.*s][%d]:"
// written with printf for each millisecond the call may have read: types, line numbers, names
// without, with several or a leading dot, cut at 127 characters, and no file at all; lines of one
// thread a second apart show the second they were written in.
TEST(AppendHistory, ConsoleLineMatchesItsLayoutExactly) {
    struct line_case {
        const char* file;
        int line;
        int type;
    };
    // The cases keep a pointer into this string, so it must outlive them. Its 140 characters are
    // cut to 127.
    static const std::string long_name = "/r/src/source/app/" + std::string(140, 'n') + ".cpp";
    const std::vector<line_case> cases = {
        {"/r/src/source/app/main.cpp", 5, HISTORY_TYPE_DEBUG},  {"/r/src/source/app/main.cpp", 0, HISTORY_TYPE_INFO},
        {"/r/src/source/app/x.y.cpp", 123456, HISTORY_TYPE_DEBUG}, {"/r/src/source/app/.hidden", -3, HISTORY_TYPE_INFO},
        {"/r/src/source/app/Makefile", 42, HISTORY_TYPE_DEBUG},  {long_name.c_str(), 9, HISTORY_TYPE_INFO},
        {"plain.cpp", 1, HISTORY_TYPE_DEBUG},                  {nullptr, 2, HISTORY_TYPE_INFO},
    };
    // Builds the expected line for a given time, independently of the logger. A null file gives an
    // empty name.
    auto reference = [](const line_case& c, const timespec& ts) {
        struct tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        const char* base = c.file ? std::strrchr(c.file, '/') : nullptr;
        base = base ? base + 1 : (c.file ? c.file : "");
        const char* dot = std::strrchr(base, '.');
        // The last dot ends the name, so x.y.cpp gives x.y; a dot in first place does not count,
        // so .hidden stays whole. The milliseconds below are not padded: 7000000 ns prints as 7.
        size_t n = dot && dot > base ? static_cast<size_t>(dot - base) : std::strlen(base);
        n = std::min<size_t>(n, 127);
        char b[512];
        snprintf(b, sizeof b, "[%-6s][%02d-%02d %02d:%02d:%02d:%ld][%.*s][%d]:probe %s\n",
                 c.type == HISTORY_TYPE_DEBUG ? "DEBUG" : "INFO", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, ts.tv_nsec / 1000000, static_cast<int>(n), base, c.line, "x");
        return std::string(b);
    };
    function_infor.common_debug_flag.store(1);
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.file ? c.file : "(null)") + " line " + std::to_string(c.line));
            timespec t0{}, t1{};
            testing::internal::CaptureStdout();
            // The two clock readings enclose the call as tightly as possible, since a line is
            // accepted if it fits any millisecond between them.
            clock_gettime(CLOCK_REALTIME, &t0);
            append_history(c.file, c.line, c.type, "probe %s", "x");
            clock_gettime(CLOCK_REALTIME, &t1);
            const std::string out = testing::internal::GetCapturedStdout();
            const bool matched = matches_in_window(out, t0, t1, [&](const timespec& t) { return reference(c, t); });
            EXPECT_TRUE(matched) << out << " expected like " << reference(c, t0);
        }
        if (round == 0) {  // the next second, for the date kept from this one
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            // Sleeps to 5 ms past the next full second: at 300 ms into a second that is 705 ms.
            std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 5000000L));
        }
    }
    function_infor.common_debug_flag.store(0);
}

// The disk watch runs its commands through recording stubs on PATH.
class DiskWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Restarts the pass counting, without which the exact counts such as 59 and 60 would
        // depend on the tests run before.
        log_writer_housekeeping_reset();
        logFrameInit();
        root.mkdir("/DALI/log");
        // Lies beside the temporary root and not in it, so TearDown removes it by hand.
        stubs = root.dir() + "-stubs";
        fs::create_directories(stubs);
        old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        // The stub directory comes first, so a stub is found before the system's own command of
        // that name.
        setenv("PATH", (stubs + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("ORVANTIK_TEST_ROOT_FREE_BYTES");
        fs::remove_all(stubs);
    }
    // Writes a script that appends its base name and arguments to the cmds file and exits with the
    // given status. The temporary stream closes at the end of its statement, so the script is
    // complete before it is made executable and run.
    void stub(const std::string& file, int status) {
        std::ofstream(file) << "#!/bin/sh\necho \"" << fs::path(file).filename().string()
                            << " $*\" >> " << stubs << "/cmds\nexit " << status << "\n";
        chmod(file.c_str(), 0755);
    }
    // Before the first command there is no cmds file; the read then fails at once and the list is
    // empty.
    std::vector<std::string> cmds() {
        std::vector<std::string> v;
        std::ifstream in(stubs + "/cmds");
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) log_writer_housekeeping_pass();
    }
    TempRoot root;
    std::string stubs, old_path;
};

// The first check falls on pass 60 and the next on pass 1860. A restart that succeeded does not
// end the watch: if space is still low, it is repeated.
TEST_F(DiskWatch, LowDiskRestartsRsyslogOnceThenRests) {
    stub(stubs + "/systemctl", 0);
    setenv("ORVANTIK_TEST_ROOT_FREE_BYTES", std::to_string(900ULL * 1024 * 1024).c_str(), 1);
    passes(59);
    EXPECT_TRUE(cmds().empty());
    passes(1);
    EXPECT_EQ(cmds(), std::vector<std::string>{"systemctl restart rsyslog"});
    passes(1799);
    EXPECT_EQ(cmds().size(), 1u);
    passes(1);  // 1,800 passes later the next check
    EXPECT_EQ(cmds().size(), 2u);
    // The watch reports through the ring like other callers, so its lines must be drained before
    // the file is read.
    while (write_log_route() == 1) {
    }
    std::string sys = root.read("/DALI/log/system.log");
    EXPECT_NE(sys.find("root disk free low:943718400 bytes,900 MB, restart rsyslog"), std::string::npos) << sys;
    EXPECT_EQ(sys.find("restart rsyslog failed"), std::string::npos);
}

// When systemctl exits with 1, the init script is tried. The status logged is that of the script,
// 3, and not the 1 of the first attempt.
TEST_F(DiskWatch, FallsBackToInitScriptAndLogsFailure) {
    stub(stubs + "/systemctl", 1);
    root.mkdir("/etc/init.d");
    stub(root.path("/etc/init.d/rsyslog"), 3);
    setenv("ORVANTIK_TEST_ROOT_FREE_BYTES", "1000", 1);
    passes(60);
    EXPECT_EQ(cmds(), (std::vector<std::string>{"systemctl restart rsyslog", "rsyslog restart"}));
    while (write_log_route() == 1) {
    }
    EXPECT_NE(root.read("/DALI/log/system.log").find("restart rsyslog failed ret:3"), std::string::npos);
}

// Exactly 1 GiB counts as enough, while the 900 MB of the test above is low.
TEST_F(DiskWatch, EnoughSpaceRunsNothing) {
    stub(stubs + "/systemctl", 0);
    setenv("ORVANTIK_TEST_ROOT_FREE_BYTES", std::to_string(1073741824ULL).c_str(), 1);
    passes(600);
    EXPECT_TRUE(cmds().empty());
}

// The 4 GiB of free space keep the restart out of this test, which has no systemctl stub. The
// limit is strict here too: the file one byte over it is emptied but stays in place, and the one
// exactly at it is left alone.
TEST_F(DiskWatch, SystemLogsOverTheLimitAreEmptiedEvery1800Passes) {
    setenv("ORVANTIK_TEST_ROOT_FREE_BYTES", std::to_string(4ULL << 30).c_str(), 1);
    root.write("/var/log/syslog", std::string(10240001, 's'));
    root.write("/var/log/daemon.log", std::string(10240000, 'd'));
    passes(1799);
    EXPECT_EQ(fs::file_size(root.path("/var/log/syslog")), 10240001u);
    passes(1);
    EXPECT_EQ(fs::file_size(root.path("/var/log/syslog")), 0u);
    EXPECT_EQ(fs::file_size(root.path("/var/log/daemon.log")), 10240000u);
}

}  // namespace
