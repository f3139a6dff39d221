// The single-bus gateway's view of br-lan, in-process against a real bridge of this test's own
// network namespace: the serial number from the MAC, the DHCP address checks and the static
// default route, and a stored serial number winning after a refresh.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/network.h"
#include "dali/frame_ring.h"
#include "harness.h"
#include "platform/paths.h"

namespace {

class BrLan : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        plat_set_root(root.dir());
        board_common_infor = board_common_t{};
        ASSERT_TRUE(e2e::brlan_setup("00:11:22:aa:bb:cc", false));
        // Only "route" is stubbed here: the test itself needs the real "ip".
        root.add_stub("/stubs/route");
        old_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (root.path("/stubs") + ":" + old_path).c_str(), 1);
        setenv("ORVANTIK_CMD_LOG", (root.stub_dir() + "/commands.log").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        plat_set_root("");
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    e2e::Root root;
    std::string old_path;
};

TEST_F(BrLan, SerialNumberAndMacTextFromTheBridge) {
    std::strcpy(board_common_infor.dhcpType, "dhcp");
    EXPECT_EQ(get_local_network(), -1);  // no address yet
    EXPECT_STREQ(board_common_infor.boardSn, "001122AABBCC");
    EXPECT_STREQ(board_common_infor.boardMacStr, "00:11:22:AA:BB:CC");
    EXPECT_STREQ(board_common_infor.ipAddr, "");
}

TEST_F(BrLan, DhcpAndStaticAddressTable) {
    struct Case {
        const char* cidr;
        const char* mode;
        int result;
        const char* route;  // default route the static mode adds, "" for none
    } cases[] = {
        {"192.0.2.10/24", "dhcp", 0, ""},
        {"169.254.10.20/16", "dhcp", -1, ""},
        {"127.1.2.3/8", "dhcp", -1, ""},
        {"169.254.10.20/16", "static", 0, "route add default gw 169.254.10.1"},
        {"198.51.100.7/24", "static", 0, "route add default gw 198.51.100.1"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(e2e::brlan_flush_addresses());
        ASSERT_TRUE(e2e::brlan_set_address(c.cidr));
        std::remove((root.stub_dir() + "/commands.log").c_str());
        std::strcpy(board_common_infor.dhcpType, c.mode);
        EXPECT_EQ(get_local_network(), c.result) << c.cidr << " " << c.mode;
        auto cmds = root.commands();
        if (*c.route) {
            ASSERT_EQ(cmds.size(), 1u) << c.cidr;
            EXPECT_EQ(cmds[0], std::string("/stubs/") + c.route);  // the stub records its own path
        } else {
            EXPECT_TRUE(cmds.empty()) << c.cidr;
        }
        if (c.result == 0) {
            std::string ip(c.cidr, std::strchr(c.cidr, '/'));
            EXPECT_EQ(board_common_infor.ipAddr, ip);
            EXPECT_STRNE(board_common_infor.netmask, "");
        }
    }
}

TEST_F(BrLan, StoredSerialNumberWinsAfterRefresh) {
    ASSERT_TRUE(e2e::brlan_set_address("192.0.2.10/24"));
    std::strcpy(board_common_infor.dhcpType, "dhcp");
    gateway_db_init();
    ASSERT_NE(gwSql, nullptr);
    ASSERT_EQ(write_gateway_infor_to_db(gwSql, "STORED0001", "MX"), 0);
    EXPECT_EQ(board_network_refresh(), 0);
    EXPECT_STREQ(board_common_infor.boardSn, "STORED0001");
}

}  // namespace
