// The real ORVANTIK-QUATT under a private root in this test's own network namespace: the data
// tree and switch file it creates, the bus-count file, its log files, the commands it would
// run, and the network services that start exactly once when eth0 gets its address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

using e2e::kQuick;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// A root with the switch file set so that the start-up's own trace lines are printed.
void with_common_trace(const e2e::Root& root) {
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"debugCommon\",\"deugValue\":1}]");
}

// The gateway type text the start-up stored in gateway.db ("" when none).
std::string stored_gateway_type(const e2e::Root& root) {
    sqlite3* db = nullptr;
    std::string type;
    if (sqlite3_open_v2(root.path("/DALI/gateway.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select gatewayType from tb_gw_infor where id = 0", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return type;
}

TEST(Startup, FreshRootGetsDataTreeSwitchFileAndLog) {
    e2e::Root root;
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
    EXPECT_TRUE(root.exists("/DALI/log"));
    std::string sw = root.read_file("/DALI/EableDebug.json");
    EXPECT_EQ(count_of(sw, "\"debugType\""), 37u) << sw;
    EXPECT_EQ(count_of(sw, "\"deugValue\""), 37u);
    EXPECT_NE(sw.find("\"debugType\":\t\"enableMqttInfor\""), std::string::npos);
    EXPECT_NE(gw.output().find("makeDebugData---"), std::string::npos);
    EXPECT_TRUE(gw.running());
    gw.stop();
    // Nothing that touches the machine ran.
    for (const auto& c : root.commands())
        for (const char* bad : {"reboot", "date", "hwclock", "kill"}) EXPECT_NE(c.rfind(bad, 0), 0u) << c;
}

TEST(Startup, SwitchFileIsMergedAndItsValuesKept) {
    e2e::Root root;
    root.write_file("/DALI/EableDebug.json",
                    "[{\"debugType\":\"debugCommon\",\"deugValue\":1},{\"debugType\":\"enableSystemTimer\","
                    "\"deugValue\":0},{\"debugType\":\"enableMqtts\"}]");
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
    gw.stop();
    std::string sw = root.read_file("/DALI/EableDebug.json");
    EXPECT_EQ(count_of(sw, "\"debugType\""), 37u) << sw;
    EXPECT_EQ(count_of(sw, "\"deugValue\""), 36u);  // the entry without a value stays as it was
    EXPECT_EQ(sw.find("\"debugType\":\t\"debugCommon\",\n\t\t\"deugValue\":\t1"), 5u) << sw;
    EXPECT_NE(sw.find("\"enableSystemTimer\",\n\t\t\"deugValue\":\t0"), std::string::npos);
    // debugCommon on: the start-up's trace lines reach the console.
    EXPECT_NE(gw.output().find("boardBusType:0\n"), std::string::npos) << gw.output();
}

TEST(Startup, BusCountFileTable) {
    struct row {
        const char* name;
        const char* text;  // null: no file
        int busType;
        const char* typeText;
    };
    const std::vector<row> rows = {
        {"missing", nullptr, 0, "DEDIRE"},
        {"empty", "", 0, "DEDIRE"},
        {"malformed", "{\"busNumber\":4", 0, "DEDIRE"},
        {"one", "{\"busNumber\":1}", 1, "DEDIRE"},
        {"two", "{\"busNumber\":2}", 0, "DEDIRE"},
        {"four", "{\"busNumber\":4}", 4, "ZEDUVI4VO"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::Root root;
        with_common_trace(root);
        if (r.text) root.write_file("/DALI/gwBus.json", r.text);
        e2e::Process gw;
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
        gw.stop();
        std::string out = gw.output();
        EXPECT_NE(out.find("boardBusType:" + std::to_string(r.busType) + "\n"), std::string::npos) << out;
        EXPECT_EQ(count_of(out, "boardBusType:"), 1u);
        EXPECT_EQ(stored_gateway_type(root), r.typeText);
        EXPECT_EQ(out.find("filesize " + std::to_string(r.text ? std::string(r.text).size() : 0) + " \n") !=
                      std::string::npos,
                  true)
            << out;
    }
}

TEST(Startup, LogFilesByTypeAndDiskWatchThroughRecordedCommands) {
    e2e::Root root;
    root.write_file("/var/log/syslog", std::string(10240001, 's'));
    root.write_file("/var/log/daemon.log", "small\n");
    auto env = kQuick;
    env["ORVANTIK_TEST_ROOT_FREE_BYTES"] = std::to_string(900ULL * 1024 * 1024);
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, env));
    ASSERT_TRUE(e2e::wait_until([&] {
        return root.read_file("/DALI/log/system.log").find("restart rsyslog") != std::string::npos;
    })) << gw.output();
    // The system log over the limit was emptied at start; the small one kept.
    EXPECT_EQ(root.read_file("/var/log/syslog"), "");
    EXPECT_EQ(root.read_file("/var/log/daemon.log"), "small\n");
    std::this_thread::sleep_for(1s);  // more watch passes, still inside the 1,800-pass rest
    // The start-up's own lines reach gateway.log whenever the start-up gets there, which on a
    // busy machine may be after the first disk watch.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/DALI/log/gateway.log").find("][INFO][app][") != std::string::npos; }));
    gw.stop();
    auto cmds = root.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "systemctl restart rsyslog"), 1) << cmds.size();
    std::string sys = root.read_file("/DALI/log/system.log");
    EXPECT_NE(sys.find("][INFO][log][") , std::string::npos) << sys;
    EXPECT_NE(sys.find("root disk free low:943718400 bytes,900 MB, restart rsyslog\n"), std::string::npos) << sys;
    EXPECT_EQ(sys.find("restart rsyslog failed"), std::string::npos);
    std::string gwlog = root.read_file("/DALI/log/gateway.log");
    EXPECT_NE(gwlog.find("][INFO][app]["), std::string::npos) << gwlog;
    EXPECT_EQ(gwlog.find("root disk free low"), std::string::npos);
}

TEST(Startup, FailedRsyslogRestartFallsBackAndIsLogged) {
    e2e::Root root;
    root.add_stub("systemctl", 1);
    root.add_stub("/etc/init.d/rsyslog", 2);
    auto env = kQuick;
    env["ORVANTIK_TEST_ROOT_FREE_BYTES"] = "0";
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, env));
    ASSERT_TRUE(e2e::wait_until([&] {
        return root.read_file("/DALI/log/system.log").find("restart rsyslog failed ret:2") != std::string::npos;
    })) << gw.output();
    gw.stop();
    // Besides the CAN port's set-up at start ("ip link set can0 ...").
    std::vector<std::string> cmds;
    for (const auto& c : root.commands())
        if (c.rfind("ip link set can0 ", 0) != 0) cmds.push_back(c);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "systemctl restart rsyslog");
    EXPECT_EQ(cmds[1], "/etc/init.d/rsyslog restart");
}

TEST(Startup, NetworkServicesStartOnceAfterTheAddressAppears) {
    ASSERT_TRUE(e2e::eth0_flush_addresses());
    e2e::Root root;
    with_common_trace(root);
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
    EXPECT_NE(gw.output().find("skip network services init until ip is ready"), std::string::npos);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return count_of(root.read_file("/DALI/log/gateway.log"), "retry get ip failed") >= 2; }))
        << gw.output();
    EXPECT_EQ(gw.output().find("network services init success"), std::string::npos);

    ASSERT_TRUE(e2e::eth0_set_address("192.0.2.10/24"));
    ASSERT_TRUE(e2e::wait_until(
        [&] { return gw.output().find("network services init success, ip:192.0.2.10") != std::string::npos; }))
        << gw.output();
    // Several more 3-second steps: the services are never started again.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(gw.running());
    gw.stop();
    std::string out = gw.output();
    EXPECT_EQ(count_of(out, "network services init success"), 1u) << out;
    EXPECT_NE(out.find("topicBuf:/"), std::string::npos);
    EXPECT_NE(out.find("/client/reciver/"), std::string::npos);
}

TEST(Startup, AddressPresentStartsServicesDuringStartUp) {
    e2e::Root root;
    with_common_trace(root);
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
    std::this_thread::sleep_for(1500ms);
    gw.stop();
    std::string out = gw.output();
    EXPECT_EQ(count_of(out, "network services init success, ip:192.0.2.10"), 1u) << out;
    EXPECT_EQ(out.find("skip network services init"), std::string::npos);
    // The start-up order, as far as its own lines show it.
    std::vector<size_t> at;
    for (const char* line : {"[raise_fd_limit] RLIMIT_NOFILE:", "filesize 0 \n", "boardBusType:0\n",
                             "topicBuf:/", "network services init success", "entry system....!"})
        at.push_back(out.find(line));
    for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << out;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
}

}  // namespace
