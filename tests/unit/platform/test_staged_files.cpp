// Plain files replaced with stored rows: staged beside their places, renamed in only by commit,
// and gone without a trace when the change does not go through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/staged_files.h"
#include "testutil/temp_root.h"

namespace {

// Each test starts with three plain files and no /etc/localtime, so the directory listings below
// can be compared in full.
class StagedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root.write("/etc/network/eth0", "old eth0\n");
        root.write("/etc/timezone", "old zone\n");
        root.write("/DHCPNetwork", "dhcp\n");
    }
    // The names in a directory of the root, sorted.
    std::vector<std::string> names(const std::string& abs) {
        // Directory iteration has no fixed order, hence the sort before lists are compared. A
        // staged file left behind appears here as an extra name.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root.path(abs))) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempRoot root;
};

TEST_F(StagedFiles, TargetsChangeOnlyAtTheCommitAndTogether) {
    staged_files files;
    ASSERT_TRUE(files.stage("/etc/network/eth0", "new eth0\n"));
    ASSERT_TRUE(files.stage("/etc/timezone", "new zone\n"));
    // Staged: the old texts are in place, the new ones beside them.
    EXPECT_EQ(root.read("/etc/network/eth0"), "old eth0\n");
    EXPECT_EQ(root.read("/etc/timezone"), "old zone\n");
    // The two names are the target and its staged text. Staging in the same directory keeps both
    // on one file system, which rename needs to replace the target in one step.
    EXPECT_EQ(names("/etc/network").size(), 2u);
    ASSERT_TRUE(files.commit());
    EXPECT_EQ(root.read("/etc/network/eth0"), "new eth0\n");
    EXPECT_EQ(root.read("/etc/timezone"), "new zone\n");
    EXPECT_EQ(names("/etc/network"), std::vector<std::string>{"eth0"});
}

TEST_F(StagedFiles, WithoutACommitNothingChangesAndNothingIsLeft) {
    {
        // The inner scope ends without commit, so the destructor has to remove what was staged.
        // The checks after the scope look at the result.
        staged_files files;
        ASSERT_TRUE(files.stage("/etc/network/eth0", "new eth0\n"));
        // The source comes first and the place to be replaced second.
        ASSERT_TRUE(files.stage_copy("/DHCPNetwork", "/etc/timezone"));
        ASSERT_TRUE(files.stage_symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"));
        // A file that cannot be written fails alone; what was staged stays staged.
        EXPECT_FALSE(files.stage("/no/such/dir/file", "x"));
        EXPECT_FALSE(files.stage_copy("/missing", "/etc/network/eth0"));
    }
    EXPECT_EQ(root.read("/etc/network/eth0"), "old eth0\n");
    EXPECT_EQ(root.read("/etc/timezone"), "old zone\n");
    EXPECT_EQ(names("/etc/network"), std::vector<std::string>{"eth0"});
    // localtime did not exist before, so neither the link nor its staged form may appear.
    EXPECT_EQ(names("/etc"), (std::vector<std::string>{"network", "timezone"}));
}

TEST_F(StagedFiles, ALinkIsReplacedInOneRename) {
    // The link text is stored as given, without the temporary root; only the place of the link is
    // under it.
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/London", root.path("/etc/localtime").c_str()), 0);
    staged_files files;
    ASSERT_TRUE(files.stage_symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"));
    // read_symlink gives the link's own text without following it, so the zone file need not
    // exist.
    EXPECT_EQ(std::filesystem::read_symlink(root.path("/etc/localtime")), "/usr/share/zoneinfo/Europe/London");
    ASSERT_TRUE(files.commit());
    EXPECT_EQ(std::filesystem::read_symlink(root.path("/etc/localtime")), "/usr/share/zoneinfo/Asia/Tokyo");
    EXPECT_EQ(names("/etc"), (std::vector<std::string>{"localtime", "network", "timezone"}));
}

TEST_F(StagedFiles, AStartSweepsWhatACutShortStagingLeft) {
    // The name is the target's followed by .stage. and two numbers, as a process that ended before
    // its commit or cleanup would leave it. The sweep must know it by name alone, since no
    // staged_files object remembers it.
    root.write("/etc/network/eth0.stage.4711.1", "half\n");
    // Shares the target's name as a prefix but lacks the .stage. part, so a sweep that matched too
    // widely would delete it.
    root.write("/etc/network/eth0.other", "kept\n");
    // A staged link may point to nothing, so the sweep has to remove the link itself and not
    // depend on its target.
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", root.path("/etc/localtime.stage.4711.2").c_str()), 0);
    staged_files_sweep("/etc/network/eth0");
    staged_files_sweep("/etc/localtime");
    EXPECT_EQ(names("/etc/network"), (std::vector<std::string>{"eth0", "eth0.other"}));
    EXPECT_EQ(names("/etc"), (std::vector<std::string>{"network", "timezone"}));
    EXPECT_EQ(root.read("/etc/network/eth0"), "old eth0\n");
}

}  // namespace
