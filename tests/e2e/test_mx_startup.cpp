// ORVANTIK-MX end to end: the real program under a private root in the test's namespace, with
// its address on a bridge named br-lan: start-up order, files, switches, logs, identity from
// br-lan's MAC, the network retry and the recorded commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "mx_rig.h"

namespace {

using e2e::sh;

// Runs the real gateway program under a private root and judges it from outside: by its captured
// output, the files it leaves, its log and the commands the root records. A test sets up the state
// first, such as the bridge address, switch files or seeded databases, because the program reads
// it at start. It then either runs a bounded number of main-loop passes to their end, or starts
// the program without a limit and changes the network while it runs. After a bounded run the
// captured text is in out, while count reads the log file afresh.
class MxStartup : public ::testing::Test {
protected:
    // No address is given here. Tests that need the network call address() themselves, and the
    // retry tests depend on it being absent at start. The MAC is the source of the serial
    // 02112233445A expected below.
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:5a", {"/tmp", "/usr"}, false);
    }
    // Without this the next test would inherit the bridge with its address.
    void TearDown() override { sh("ip link del br-lan"); }

    void address() { ASSERT_TRUE(e2e::brlan_set_address("192.0.2.20/24")); }

    // Runs the program for a number of passes and waits for it to end.
    void run_passes(int passes, const std::string& sleep_us = "200") {
        // The pass limit makes the program end by itself. 3500 passes of 200 us sleep only 0.7 s
        // in total, far below the 60 s allowed for the end.
        ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {},
                               {{"ORVANTIK_TEST_MAX_PASSES", std::to_string(passes)},
                                {"ORVANTIK_TEST_LOOP_SLEEP_US", sleep_us}}));
        ASSERT_TRUE(e2e::wait_until([&] { return !proc.running(); }, std::chrono::seconds(60)));
        out = proc.output();
    }
    // Lines of the gateway log that hold the text.
    int count(const std::string& needle) const {
        std::string log = root.read_file("/tmp/gateway.log");
        int n = 0;
        // Searching on from p + 1 counts occurrences, so a line that held the text twice would
        // count as two.
        for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
        return n;
    }
    void seed(const std::string& file, const std::string& sql) {
        // SQLite creates a missing database file but not its directory, so the root must exist
        // first. Call this before the program starts, since the rows are meant to be found at
        // start-up.
        root.mkdir("/");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path(file).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    e2e::Root root;
    e2e::Process proc;
    std::string out;
};

TEST_F(MxStartup, StartsInOrderWithItsFilesIdentityAndServices) {
    address();
    root.mkdir("/tmp");
    root.mkdir("/usr");
    // 100 passes stay below the first retry at 1000, so the services seen here came up during
    // start-up itself.
    run_passes(100);
    EXPECT_EQ(root.read_file("/usr/GwExeName.txt"), "ORVANTIK-MX");
    for (const char* f : {"/gateway.db", "/udpPrivatePwd.db", "/rfChannel.db"}) EXPECT_TRUE(root.exists(f)) << f;
    EXPECT_NE(root.read_file("/usr/enableDebug.json").find("\"debugType\":\t\"enableSystemTimer\""), std::string::npos);
    EXPECT_NE(root.read_file("/usr/udpDebug.json").find("\"enableMqttContrl\""), std::string::npos);

    // The serial number is br-lan's MAC, the address br-lan's.
    EXPECT_NE(out.find("board id :02112233445A"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("topicBuf:/02112233445A/client/reciver/"), std::string::npos);
    EXPECT_NE(out.find("serverSubTopicBuf:/02112233445A/server/publish/"), std::string::npos);
    EXPECT_NE(out.find("network services init success, ip:192.0.2.20"), std::string::npos);

    const std::vector<std::string> order = {"[logFrameInit] successed", "open /usr/enableDebug.json is error", "sda status:1",
                                            "gateway db init success!", "board id :02112233445A",
                                            "network services init success", "entry main loop"};
    size_t at = 0;
    for (const auto& step : order) {
        // Each search begins at the previous hit, so a step that was printed only before its
        // predecessor counts as missing.
        size_t p = out.find(step, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << step;
        at = p;
    }
    auto cmds = root.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "/etc/init.d/brisvelScript stop"), cmds.end());
    for (const auto& c : cmds) EXPECT_EQ(c.rfind("kill", 0), std::string::npos) << c;

    std::string log = root.read_file("/tmp/gateway.log");
    EXPECT_NE(log.find("sda status:1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("network services init success, ip:192.0.2.20\n"), std::string::npos);
    EXPECT_EQ(log.rfind("[DEBUG][", 0), 0u);
}

TEST_F(MxStartup, WithoutAnAddressTheServicesAreRetriedEvery1000Passes) {
    // Retries fall on passes 1000, 2000 and 3000. Stopping halfway to the next one keeps the count
    // at 3 even if the limit is off by a few passes.
    run_passes(3500);
    EXPECT_EQ(count("retry get network ip"), 3);
    EXPECT_EQ(count("network ip is invalid, wait timer retry"), 4);  // start-up plus three retries
    EXPECT_EQ(count("network services init success"), 0);
    EXPECT_NE(out.find("entry main loop"), std::string::npos);  // the loop runs meanwhile
    EXPECT_NE(out.find("board id :02112233445A"), std::string::npos);
}

TEST_F(MxStartup, ServicesComeUpAtTheRetryAfterTheAddressAppears) {
    // No pass limit, so the program runs until stop(). At 1 ms a pass, retries are at least a
    // second apart, which leaves time to set the address between two of them.
    ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {}, {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}}));
    ASSERT_TRUE(e2e::wait_until([&] { return proc.output().find("retry get network ip") != std::string::npos; },
                                std::chrono::seconds(30)));
    // Set only after a retry has been seen, so the success that follows must come from a later
    // retry and not from start-up.
    address();
    ASSERT_TRUE(e2e::wait_until(
        [&] { return proc.output().find("network services init success, ip:192.0.2.20") != std::string::npos; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(e2e::wait_until([&] { return count("network services init success") == 1; }));
    out = proc.output();
    EXPECT_LE(count("retry get network ip"), 3);
    EXPECT_TRUE(proc.running());
    proc.stop();
}

TEST_F(MxStartup, StoredSwitchesSerialAndStaticModeAreUsed) {
    address();
    // Only two switches are stored, so a file rewritten with the full default set would show by a
    // name such as debugDaliGear.
    root.write_file("/usr/enableDebug.json", R"([{"debugType":"enableSystemTimer","deugValue":0},{"debugType":"uartLog","deugValue":1}])");
    seed("/gateway.db",
         "create table tb_gw_infor(id int, gwSn text, gatewayType text);"
         "insert into tb_gw_infor values(0, 'MYGW01', 'ZEL');"
         "create table projectTable(id int, infor text, inforValue text);"
         "insert into projectTable values(4, 'static', '192.0.2.1');");
    root.write_file("/resolv.conf", "nameserver 192.0.2.53\n");
    // The directory must exist for /resolv.conf to arrive as /etc/resolv.conf, which the last
    // check compares.
    root.mkdir("/etc");
    run_passes(50);
    EXPECT_NE(out.find("enableSystemTimer:0"), std::string::npos);
    EXPECT_NE(out.find("uart_debug_falg:1"), std::string::npos);
    // The file is the installation's: read, not rewritten.
    EXPECT_EQ(root.read_file("/usr/enableDebug.json").find("debugDaliGear"), std::string::npos);
    EXPECT_NE(root.read_file("/usr/udpDebug.json").find("enableUdpSensor"), std::string::npos);
    EXPECT_NE(out.find("load gateway sn:MYGW01"), std::string::npos);
    EXPECT_NE(out.find("topicBuf:/MYGW01/client/reciver/"), std::string::npos);
    auto cmds = root.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "route add default gw 192.0.2.1"), cmds.end());
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
}

TEST_F(MxStartup, ALogAtItsTmpLimitIsStartedAgain) {
    address();
    // The filler is a letter the new log must not contain, so any x left over would show that the
    // old text was kept or appended to. The system log beside it is the control: it is small and
    // must stay as it was.
    root.write_file("/tmp/gateway.log", std::string(1023990, 'x'));
    root.write_file("/tmp/system.log", "old system line\n");
    run_passes(50);
    std::string log = root.read_file("/tmp/gateway.log");
    EXPECT_EQ(log.find('x'), std::string::npos);
    EXPECT_LT(log.size(), 100000u);
    EXPECT_NE(log.find("sda status:1"), std::string::npos);
    EXPECT_EQ(root.read_file("/tmp/system.log"), "old system line\n");
}

}  // namespace
