// The factory reset removes the device databases the running gateway holds open: they are closed
// first, so no descriptor of this process is left on a removed file and the next open makes a
// new one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "board_support.h"
#include "device/deviceDb.h"
#include "testutil/temp_root.h"

namespace {

// Files this process still has open although they were removed.
std::vector<std::string> open_deleted_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
        if (!ec2 && target.find(" (deleted)") != std::string::npos) out.push_back(target);
    }
    return out;
}

TEST(BoardReset, DatabasesOpenInTheProcessAreClosedBeforeTheirFilesGo) {
    TempRoot root;
    root.mkdir("/DALI");
    CommandStubs stubs(root.path("/stubs"));
    stubs.add("systemctl");
    gateway_db_init();
    device_sql_init();
    dev_paramer_db_init();
    ASSERT_NE(devSql, nullptr);
    ASSERT_NE(paramerSql, nullptr);
    ASSERT_TRUE(root.exists("/DALI/device.db"));

    EXPECT_EQ(reset_gw_clear_db(), 0);
    EXPECT_FALSE(root.exists("/DALI/device.db"));
    EXPECT_FALSE(root.exists("/DALI/devParamer.db"));
    EXPECT_EQ(devSql, nullptr);
    EXPECT_EQ(paramerSql, nullptr);
    EXPECT_TRUE(open_deleted_files().empty()) << open_deleted_files()[0];

    // The next open starts a new file that is really there.
    device_sql_init();
    ASSERT_NE(devSql, nullptr);
    EXPECT_TRUE(root.exists("/DALI/device.db"));
    sqlite3_close(devSql);
    devSql = nullptr;
    sqlite3_close(gwSql);
    gwSql = nullptr;
}

}  // namespace
