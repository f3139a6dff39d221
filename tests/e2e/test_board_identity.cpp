// The real ORVANTIK-QUATT keeps its identity and settings across restarts: the serial number
// taken from eth0's MAC and then kept in gateway.db, the time-zone file, and the static address
// path after a factory-fresh settings file, with the commands it runs recorded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::sh;

using e2e::kQuick;

std::vector<std::string> rows(const e2e::Root& root, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(root.path("/DALI/gateway.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string line;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    if (i) line += "|";
                    const unsigned char* t = sqlite3_column_text(st, i);
                    line += t ? reinterpret_cast<const char*>(t) : "NULL";
                }
                out.push_back(line);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

const char* const kFactoryEth0 =
    "auto eth0\niface eth0 inet static\naddress 10.10.10.100\nnetmask 255.255.255.0\ngateway 10.10.10.1\n";

// One start of the gateway up to its main loop, then a stop.
void run_once(const e2e::Root& root) {
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); })) << gw.output();
    gw.stop();
    // The next start must see its own "entry" line.
    std::remove(root.path("/DALI/log/gateway.log").c_str());
}

// An ifconfig that records its arguments and really applies "ifconfig eth0 A [netmask M] up" as A/24,
// with the installation's default route via gw again (a new address drops the old route).
void applying_ifconfig(const e2e::Root& root, const std::string& gw = "10.10.10.1") {
    std::string file = root.stub_dir() + "/ifconfig";
    {
        std::ofstream s(file, std::ios::trunc);
        s << "#!/bin/sh\n"
          << "printf '%s' ifconfig >> \"$ORVANTIK_CMD_LOG\"\n"
          << "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$ORVANTIK_CMD_LOG\"; done\n"
          << "printf '\\n' >> \"$ORVANTIK_CMD_LOG\"\n"
          << "if [ \"$1\" = eth0 ] && [ \"$2\" != netmask ]; then\n"
          << "  ip -4 addr flush dev eth0 && ip addr add \"$2/24\" dev eth0 &&\n"
          << "  ip route replace default via " << gw << " dev eth0 onlink\n"
          << "fi\n";
    }
    chmod(file.c_str(), 0755);
}

class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        // The test drives the namespace's eth0 with the real ip.
        std::remove((root.stub_dir() + "/ip").c_str());
        sh("ip link set eth0 up");
        e2e::eth0_flush_addresses();
        e2e::eth0_set_address("192.0.2.10/24");
        e2e::set_default_route();
    }
    void TearDown() override { SetUp(); }
    e2e::Root root;
};

}  // namespace

TEST_F(Identity, SerialNumberComesFromTheMacAndIsKeptAcrossRestarts) {
    ASSERT_TRUE(sh("ip link set eth0 address 00:1a:2b:3c:4d:5e"));
    run_once(root);
    EXPECT_EQ(rows(root, "select id, gwSn, gatewayType from tb_gw_infor"),
              (std::vector<std::string>{"0|001A2B3C4D5E|DEDIRE"}));
    EXPECT_EQ(root.read_file("/DALI/tzConfig"), "UTC+08:00\n");
    EXPECT_EQ(rows(root, "select id, ipNumber from tb_ipCount"), (std::vector<std::string>{"0|0"}));

    // A new MAC (a replaced board part) does not change the stored serial number.
    ASSERT_TRUE(sh("ip link set eth0 address 02:00:00:00:00:07"));
    run_once(root);
    EXPECT_EQ(rows(root, "select gwSn from tb_gw_infor where id = 0"), (std::vector<std::string>{"001A2B3C4D5E"}));

    // Four buses: the type text follows the bus count.
    root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
    run_once(root);
    EXPECT_EQ(rows(root, "select gwSn, gatewayType from tb_gw_infor where id = 0"),
              (std::vector<std::string>{"001A2B3C4D5E|ZEDUVI4VO"}));
}

TEST_F(Identity, FactoryStaticSettingsApplyTheAddressThroughRecordedCommands) {
    // The settings a factory reset leaves behind.
    root.write_file("/etc/network/interfaces.d/eth0", kFactoryEth0);
    root.write_file("/resolv.conf", "search lan\nnameserver 10.10.10.1\n");
    root.mkdir("/etc");
    root.mkdir("/DALI");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/DALI/gateway.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "create table projectTable(id int, infor text, inforValue text);"
                     "insert into projectTable values(4, 'static', '10.10.10.100');"
                     "insert into projectTable values(5, 'netmask', '255.255.255.0');"
                     "insert into projectTable values(6, 'gw', '10.10.10.1');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"debugCommon\",\"deugValue\":1}]");
    applying_ifconfig(root);

    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] {
        return gw.output().find("network services init success, ip:10.10.10.100") != std::string::npos;
    })) << gw.output();
    gw.stop();
    std::vector<std::string> cmds = root.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "route add default gw 10.10.10.1");
    EXPECT_EQ(cmds[1], "ifconfig eth0 10.10.10.100 netmask 255.255.255.0 up");
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), "search lan\nnameserver 10.10.10.1\n");
}

TEST_F(Identity, InterfaceFileAloneMakesAFreshGatewayStatic) {
    root.write_file("/etc/network/interfaces.d/eth0", std::string("# written by the installer\n\n") + kFactoryEth0);
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"debugCommon\",\"deugValue\":1}]");
    applying_ifconfig(root);
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
    ASSERT_TRUE(e2e::wait_until([&] {
        return gw.output().find("network services init success, ip:10.10.10.100") != std::string::npos;
    })) << gw.output();
    gw.stop();
    EXPECT_EQ(root.read_file("/etc/network/new_eth0"), kFactoryEth0);
    // No stored netmask yet: the address alone, and the interface's netmask is taken.
    std::vector<std::string> cmds = root.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "ifconfig eth0 10.10.10.100 up");
}
