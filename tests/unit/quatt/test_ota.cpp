// The program swap of an update and the download's protocols, on a temporary root: the old
// program is kept or put back whatever fails, also with /usr on another file system, and only
// http and https URLs are fetched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "ota/ota.h"
#include "testutil/temp_root.h"

namespace {

class ProgramSwap : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        root.mkdir("/usr");
        root.write("/DALI/ORVANTIK-QUATT", "old program");
    }
    TempRoot root;
};

TEST_F(ProgramSwap, TheOldProgramIsPutBackWhenTheNewOneCannotBePlaced) {
    // No staged program: the second step fails after the first moved the old one away.
    EXPECT_EQ(ota_put_program(true), -1);
    EXPECT_EQ(root.read("/DALI/ORVANTIK-QUATT"), "old program");
    EXPECT_FALSE(root.exists("/usr/checkOTA.txt"));
    // And with a staged program it goes in, the old one kept, mode 0755.
    root.write("/DALI/localGwSwFile", "new program");
    ASSERT_EQ(ota_put_program(true), 0);
    EXPECT_EQ(root.read("/DALI/ORVANTIK-QUATT"), "new program");
    EXPECT_EQ(root.read("/usr/ORVANTIK-QUATT"), "old program");
    struct stat st {};
    ASSERT_EQ(stat(root.path("/DALI/ORVANTIK-QUATT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(root.read("/usr/checkOTA.txt"), "Yes\n");
}

TEST_F(ProgramSwap, UsrOnAnotherFileSystemStillKeepsTheOldProgram) {
    char shm[] = "/dev/shm/orv-usr-XXXXXX";
    struct statfs a {}, b {};
    if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
    if (statfs(shm, &a) != 0 || statfs(root.dir().c_str(), &b) != 0 || a.f_type == b.f_type) {
        rmdir(shm);
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    rmdir(root.path("/usr").c_str());
    ASSERT_EQ(symlink(shm, root.path("/usr").c_str()), 0);
    root.write("/DALI/localGwSwFile", "new program");
    EXPECT_EQ(ota_put_program(true), 0);
    EXPECT_EQ(root.read("/DALI/ORVANTIK-QUATT"), "new program");
    EXPECT_EQ(root.read("/usr/ORVANTIK-QUATT"), "old program");
    unlink((std::string(shm) + "/ORVANTIK-QUATT").c_str());
    unlink((std::string(shm) + "/checkOTA.txt").c_str());
    rmdir(shm);
}

TEST(Download, OnlyHttpAndHttpsAreFetched) {
    TempRoot root;
    root.mkdir("/DALI");
    root.write("/DALI/source.bin", std::string(20000, 'x'));
    const std::string url = "file://" + root.path("/DALI/source.bin");
    EXPECT_EQ(curl_get_file(url.c_str(), "/DALI/got.bin"), -1);
    EXPECT_NE(root.read("/DALI/got.bin").size(), 20000u);
}

}  // namespace

// The update thread reads the request flag that a command thread raises.
static_assert(std::is_same_v<decltype(ota_g.upgradeFalg), std::atomic<uint8_t>>);
