// The gateway's view of eth0, in-process against the real interface of this test's own network
// namespace (eth0 = 192.0.2.10/24): DHCP and static address paths, the serial number from the
// MAC, and the readiness state with its generation. Routes are the namespace's own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/network.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "harness.h"
#include "platform/paths.h"

namespace {

using e2e::sh;

class BoardNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        plat_set_root(root.dir());
        // The test drives the namespace's eth0 with the real ip; the module itself never runs it.
        std::remove((root.stub_dir() + "/ip").c_str());
        root.mkdir("/DALI");
        setenv("PATH", (root.stub_dir() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
        setenv("ORVANTIK_CMD_LOG", (root.stub_dir() + "/commands.log").c_str(), 1);
        setenv("ORVANTIK_TEST_NET_RETRY_US", "1000", 1);
        restore_eth0();
        logFrameInit();
        root.mkdir("/DALI/log");
    }
    void TearDown() override {
        sqlite3_close(gwSql);
        gwSql = nullptr;
        restore_eth0();
        plat_set_root("");
    }
    static void restore_eth0() {
        sh("ip link set eth0 up");
        e2e::eth0_flush_addresses();
        e2e::eth0_set_address("192.0.2.10/24");
        e2e::set_default_route();
    }
    // An ifconfig that records its arguments and then really applies "ifconfig eth0 A netmask M up",
    // with the installation's default route via 192.168.1.1 again (a new address drops the old one).
    void applying_ifconfig() const {
        std::string file = root.stub_dir() + "/ifconfig";
        std::ofstream s(file, std::ios::trunc);
        s << "#!/bin/sh\n"
          << "printf '%s' ifconfig >> \"$ORVANTIK_CMD_LOG\"\n"
          << "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$ORVANTIK_CMD_LOG\"; done\n"
          << "printf '\\n' >> \"$ORVANTIK_CMD_LOG\"\n"
          << "if [ \"$3\" = netmask ] && [ \"$4\" = 255.255.255.0 ]; then\n"
          << "  ip -4 addr flush dev eth0 && ip addr add \"$2/24\" dev eth0 &&\n"
          << "  ip route replace default via 192.168.1.1 dev eth0 onlink\n"
          << "fi\n";
        s.close();
        chmod(file.c_str(), 0755);
    }
    void exec(const std::string& sql) const {
        ASSERT_EQ(sqlite3_exec(gwSql, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    static std::string dotted(const uint8_t* b) {
        char buf[16];
        inet_ntop(AF_INET, b, buf, sizeof buf);
        return buf;
    }
    void static_settings(const char* stored_ip, const char* file_ip) {
        gateway_db_init();
        add_project_infor(4, "static", stored_ip);
        add_project_infor(5, "netmask", "255.255.255.0");
        add_project_infor(6, "gw", "192.168.1.1");
        root.write_file("/etc/network/interfaces.d/eth0", std::string("auto eth0\niface eth0 inet static\naddress ") +
                                                              file_ip + "\nnetmask 255.255.255.0\ngateway 192.168.1.1\r\n");
        ASSERT_TRUE(e2e::set_default_route("192.168.1.1"));
        sqlite3_close(gwSql);
        gwSql = nullptr;
        gateway_db_init();
    }

    // Lines of the gateway log file containing text, after draining the log ring.
    int log_lines(const std::string& text) const {
        while (write_log_route() == 1) {
        }
        std::ifstream in(root.path("/DALI/log/gateway.log"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    e2e::Root root;
};

}  // namespace

TEST_F(BoardNetwork, DhcpAddressMacAndSerialNumberComeFromEth0) {
    ASSERT_TRUE(sh("ip link set eth0 address 00:1a:2b:3c:4d:5e"));
    gateway_db_init();
    ASSERT_EQ(get_local_network(), 0);
    const board_common_t& b = board_common_infor;
    EXPECT_STREQ(b.ipAddr, "192.0.2.10");
    EXPECT_STREQ(b.netmask, "255.255.255.0");
    EXPECT_STREQ(b.broadcastAddr, "192.0.2.255");
    EXPECT_STREQ(b.boardSn, "001A2B3C4D5E");
    EXPECT_STREQ(b.boardMacStr, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(b.bacnetMainInstance, 0xF72BA80Fu);  // CRC-32/JAMCRC of the six MAC bytes
    in_addr a{};
    a.s_addr = b.local_ip;
    EXPECT_STREQ(inet_ntoa(a), "192.0.2.10");
    EXPECT_EQ(dotted(b.IPAddress), "192.0.2.10");
    EXPECT_EQ(dotted(b.IPSubnetMask), "255.255.255.0");
    EXPECT_EQ(dotted(b.IPDefaultGateway), "192.0.2.1");
    EXPECT_EQ(dotted(b.BroadcastIPAddress), "192.0.2.255");
    EXPECT_EQ(b.IPAddressLength, 4);
    EXPECT_EQ(b.IPDNSServerLength, 2);
    EXPECT_EQ(dotted(b.IPDNSServers[0]), DNS_RESOLVER_2);
    EXPECT_EQ(dotted(b.IPDNSServers[1]), DNS_RESOLVER_1);
    EXPECT_TRUE(root.commands().empty());

    // A stored serial number wins over the MAC, and survives a change of MAC.
    exec("insert into tb_gw_infor(id, gwSn, gatewayType) values(0, 'STORED-SN-0001', 'DEDIRE')");
    ASSERT_TRUE(sh("ip link set eth0 address 02:00:00:00:00:01"));
    ASSERT_EQ(get_local_network(), 0);
    EXPECT_STREQ(b.boardSn, "STORED-SN-0001");
    EXPECT_STREQ(b.boardMacStr, "02:00:00:00:00:01");
}

TEST_F(BoardNetwork, DhcpRefusesUnusableAddresses) {
    gateway_db_init();
    for (const char* cidr : {"169.254.3.4/16", "127.0.0.5/8"}) {
        e2e::eth0_flush_addresses();
        ASSERT_TRUE(e2e::eth0_set_address(cidr)) << cidr;
        EXPECT_EQ(get_local_network(), -1) << cidr;
    }
    EXPECT_EQ(log_lines("get invalid ip!!!"), 2);
    e2e::eth0_flush_addresses();
    EXPECT_EQ(get_local_network(), -1);  // no address at all
}

TEST_F(BoardNetwork, StaticAddressFromTheInterfaceFileIsAppliedAndVerified) {
    applying_ifconfig();
    static_settings("192.168.1.50", "192.168.1.60");
    EXPECT_STREQ(board_common_infor.dhcpType, "static");
    ASSERT_EQ(get_local_network(), 0);
    EXPECT_STREQ(board_common_infor.ipAddr, "192.168.1.60");
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"route add default gw 192.168.1.1",
                                                         "ifconfig eth0 192.168.1.60 netmask 255.255.255.0 up"}));
    gateway_network_snapshot_t snap{};
    ASSERT_EQ(gateway_network_snapshot(&snap), 0);
    EXPECT_EQ(dotted(snap.ip), "192.168.1.60");
    EXPECT_EQ(dotted(snap.gateway), "192.168.1.1");  // from the file, its CR line end ignored
}

TEST_F(BoardNetwork, StaticAddressThatDoesNotTakeOrFailsIsRefused) {
    // ifconfig succeeds but the interface keeps its old address.
    static_settings("192.168.1.50", "192.168.1.60");
    EXPECT_EQ(get_local_network(), -1);
    EXPECT_EQ(root.commands().back(), "ifconfig eth0 192.168.1.60 netmask 255.255.255.0 up");
    EXPECT_STREQ(board_common_infor.ipAddr, "192.168.1.50");
    // ifconfig fails.
    root.add_stub("ifconfig", 1);
    EXPECT_EQ(get_local_network(), -1);
}

TEST_F(BoardNetwork, StaticWithoutAnyValidCandidateRunsNothing) {
    static_settings("999.1.1.1", "not-an-address");
    e2e::eth0_flush_addresses();
    size_t before = root.commands().size();
    EXPECT_EQ(get_local_network(), -1);
    EXPECT_EQ(root.commands().size(), before);
}

TEST_F(BoardNetwork, ReadinessLogsStateChangesAndRaisesTheGenerationOnce) {
    gateway_db_init();
    ASSERT_EQ(gateway_network_refresh(), 0);
    gateway_network_snapshot_t first{}, snap{};
    ASSERT_EQ(gateway_network_snapshot(&first), 0);
    EXPECT_STREQ(gateway_network_reason(), "");

    ASSERT_EQ(gateway_network_refresh(), 0);
    ASSERT_EQ(gateway_network_snapshot(&snap), 0);
    EXPECT_EQ(snap.generation, first.generation);  // nothing changed

    ASSERT_TRUE(sh("ip link set eth0 down"));
    EXPECT_EQ(gateway_network_refresh(), -1);
    EXPECT_STREQ(gateway_network_reason(), "link-down");
    EXPECT_EQ(gateway_network_snapshot(&snap), -1);
    EXPECT_EQ(gateway_network_refresh(), -1);

    EXPECT_EQ(log_lines("Network not ready interface:eth0 reason:link-down"), 1);  // once, not per refresh
    EXPECT_EQ(log_lines("Network ready interface:eth0 ip:192.0.2.10 mask:255.255.255.0 gateway:192.0.2.1 "
                        "broadcast:192.0.2.255 generation:"), 1);

    restore_eth0();
    ASSERT_EQ(gateway_network_refresh(), 0);
    ASSERT_EQ(gateway_network_snapshot(&snap), 0);
    EXPECT_EQ(snap.generation, first.generation + 1);  // same values, but back from "not ready"
    EXPECT_EQ(log_lines("Network ready interface:eth0"), 2);

    // A new address is a new generation and reaches the record.
    e2e::eth0_flush_addresses();
    ASSERT_TRUE(e2e::eth0_set_address("192.0.2.20/24"));
    ASSERT_EQ(gateway_network_refresh(), 0);
    ASSERT_EQ(gateway_network_snapshot(&snap), 0);
    EXPECT_EQ(snap.generation, first.generation + 2);
    EXPECT_STREQ(board_common_infor.ipAddr, "192.0.2.20");

    // The kernel dropped the default route with the old address: still ready, without a gateway.
    EXPECT_EQ(dotted(snap.gateway), "0.0.0.0");
    // A default route again is a new generation.
    ASSERT_TRUE(e2e::set_default_route());
    ASSERT_EQ(gateway_network_refresh(), 0);
    ASSERT_EQ(gateway_network_snapshot(&snap), 0);
    EXPECT_EQ(dotted(snap.gateway), "192.0.2.1");
    EXPECT_EQ(snap.generation, first.generation + 3);
}

TEST_F(BoardNetwork, StartUpWithoutAddressGoesOnAndLaterSucceeds) {
    gateway_db_init();
    e2e::eth0_flush_addresses();
    EXPECT_EQ(board_comm_init(), 1);
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 0);
    EXPECT_STREQ(board_common_infor.cpu_s_ver, "1.27");
    EXPECT_STREQ(board_common_infor.timeZone, "UTC+08:00");

    restore_eth0();
    exec("insert into tb_ipCount values(0, 5)");
    EXPECT_EQ(board_comm_init(), 1);
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 1);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(gwSql, "select count(*), sum(ipNumber) from tb_ipCount", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), 0);
    sqlite3_finalize(st);
}
