// SD card: the card's state at start-up, what the check thread then runs, and the attempt
// counters kept across restarts. The card is an image file under the test root and every OS tool
// is a recording stub, so nothing here ever touches a disk of this machine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "board/sda.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

const char* kFstabEnabled =
    "config global\n\toption anon_mount '0'\n\nconfig mount\n\toption target '/mnt/sda'\n"
    "\toption uuid 'a1b2c3d4'\n\toption enabled '1'\n";

class SdCard : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        board_common_infor = board_common_t{};
        old_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (root.path("/stubs") + ":" + old_path).c_str(), 1);
        setenv("ORVANTIK_CMD_LOG", root.path("/cmd.log").c_str(), 1);
        for (const char* c : {"umount", "fsck.ext4", "sync", "mount"}) stub(c, 0);
        stub("mkfs.ext4", 0);
        // "block mount" succeeds by putting the card into the fake mount table; "block detect"
        // prints a detected fstab.
        write_stub("block",
                   "if [ \"$1\" = mount ]; then [ -f \"$R/block_mount_fails\" ] && exit 1; "
                   "echo '/dev/sda1 /mnt/sda ext4 rw 0 0' >> \"$R/proc/mounts\"; fi\n"
                   "if [ \"$1\" = detect ]; then printf \"" + std::string("config mount\\n\\toption target '/mnt/sda1'\\n"
                   "\\toption uuid 'ffee'\\n\\toption  enabled   '0'\\n") + "\"; fi\nexit 0\n");
        setenv("R", root.dir().c_str(), 1);
        root.write("/proc/mounts", "proc /proc proc rw 0 0\n");
        root.mkdir("/tmp");  // as on the board
        root.mkdir("/etc/config");
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    void write_stub(const std::string& name, const std::string& body) {
        root.write("/stubs/" + name,
                   "#!/bin/sh\necho \"" + name + "${*:+ $*}\" >> \"$ORVANTIK_CMD_LOG\"\n" + body);
        chmod(root.path("/stubs/" + name).c_str(), 0755);
    }
    void stub(const std::string& name, int rc) { write_stub(name, "exit " + std::to_string(rc) + "\n"); }

    // A card image: blank, or with an ext4 superblock magic.
    void card(bool with_fs) {
        std::string img(70000, '\0');
        if (with_fs) {
            img[1080] = 0x53;
            img[1081] = static_cast<char>(0xEF);
        }
        root.write("/dev/sda1", img);
    }
    std::vector<std::string> commands() {
        std::vector<std::string> v;
        std::ifstream in(root.path("/cmd.log"));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    int row(int id) {
        sqlite3* db = nullptr;
        sqlite3_open(root.path("/usr/sda.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select countNo from tb_sda where id = ?", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id);
        int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }
    // Start-up classification, then the check thread until it ends (bounded).
    int boot() {
        board_common_infor.sda_status = sda_init();
        int status = board_common_infor.sda_status;
        for (int i = 0; i < 10 && sda_check_step(); ++i) {
        }
        return status;
    }

    TempRoot root;
    std::string old_path;
};

TEST_F(SdCard, AbsentCardClearsCountersAndEnds) {
    EXPECT_EQ(boot(), SDA_NONE);
    EXPECT_EQ(row(0), 0);
    EXPECT_EQ(row(1), 0);
    EXPECT_TRUE(commands().empty());
}

TEST_F(SdCard, UnreadableSizeCountsAsNoSpace) {
    root.mkdir("/dev/sda1");  // opens, but has no size
    EXPECT_EQ(boot(), SDA_NO_SPACE);
    EXPECT_EQ(row(0), 0);
    EXPECT_TRUE(commands().empty());
}

TEST_F(SdCard, MountedCardIsHealthyAndLogsMoveOntoIt) {
    card(true);
    root.write("/proc/mounts", "/dev/sda1 /mnt/sda ext4 rw 0 0\n");
    root.mkdir("/mnt/sda");
    EXPECT_EQ(boot(), SDA_SUCCESS);
    EXPECT_EQ(row(0), 0);
    EXPECT_EQ(row(1), 0);
    char base[512];
    get_log_base_path(base, sizeof base);
    EXPECT_EQ(std::string(base), root.path("/mnt/sda/"));
    EXPECT_TRUE(commands().empty());
}

TEST_F(SdCard, DamagedCardIsCheckedAndMounted) {
    card(true);
    root.write("/etc/config/fstab", kFstabEnabled);
    EXPECT_EQ(boot(), SDA_INIT_ERRRO);
    auto cmds = commands();
    ASSERT_GE(cmds.size(), 3u);
    // Device paths reach the tools inside the root, never as the host's own /dev/sda1.
    EXPECT_EQ(cmds[0], "fsck.ext4 -a " + root.path("/dev/sda1"));
    EXPECT_EQ(cmds[1], "block mount");
    EXPECT_EQ(board_common_infor.sda_status, SDA_SUCCESS);
    EXPECT_EQ(row(0), 0);
    EXPECT_NE(root.read("/tmp/sda_mount.log").find("mount /dev/sda1 start"), std::string::npos);
}

TEST_F(SdCard, RepairThatKeepsFailingIsCountedUpToThree) {
    card(true);
    root.write("/etc/config/fstab", kFstabEnabled);
    root.write("/block_mount_fails", "");
    stub("mount", 1);
    std::vector<int> stored;
    for (int restart = 0; restart < 4; ++restart) {
        EXPECT_EQ(boot(), SDA_INIT_ERRRO);
        stored.push_back(row(0));
    }
    EXPECT_EQ(stored, (std::vector<int>{1, 2, 2, 2}));
    EXPECT_EQ(board_common_infor.sda_status, SDA_INIT_ERRRO);
}

TEST_F(SdCard, BlankCardIsFormattedEnabledAndMounted) {
    card(false);
    EXPECT_EQ(boot(), SDA_FORMAT_NONE);
    auto cmds = commands();
    std::string dev = root.path("/dev/sda1");
    std::vector<std::string> expected = {"umount " + root.path("/mnt/sda"), "umount " + dev, "mkfs.ext4 -F " + dev,
                                         "block detect", "sync", "block mount", "sync"};
    EXPECT_EQ(cmds, expected);
    EXPECT_EQ(board_common_infor.sda_status, SDA_SUCCESS);
    EXPECT_EQ(row(1), 1);
    std::string fstab = root.read("/etc/config/fstab");
    EXPECT_NE(fstab.find("option  enabled   '1'"), std::string::npos) << fstab;
    EXPECT_EQ(fstab.find("'0'"), std::string::npos);
}

// A card as sold carries a FAT or exFAT file system and no enabled fstab entry of this gateway:
// it is formatted and used like a blank one.
TEST_F(SdCard, CardAsSoldWithFatOrExfatIsFormattedAndUsed) {
    for (const auto& [name, offset, magic] :
         {std::tuple<const char*, size_t, std::string>{"fat", 510, std::string("\x55\xAA", 2)},
          {"exfat", 3, "EXFAT   "}}) {
        SCOPED_TRACE(name);
        std::string img(70000, '\0');
        img.replace(offset, magic.size(), magic);
        root.write("/dev/sda1", img);
        // A card not set up by this gateway yet.
        std::remove(root.path("/cmd.log").c_str());
        std::remove(root.path("/usr/sda.db").c_str());
        std::remove(root.path("/etc/config/fstab").c_str());
        root.write("/proc/mounts", "proc /proc proc rw 0 0\n");
        EXPECT_EQ(boot(), SDA_FORMAT_NONE);
        auto cmds = commands();
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), "mkfs.ext4 -F " + root.path("/dev/sda1")), cmds.end());
        EXPECT_EQ(board_common_infor.sda_status, SDA_SUCCESS);
        EXPECT_EQ(row(1), 1);
    }
}

TEST_F(SdCard, FailingFormatIsCountedSoItStopsAfterTwoAttempts) {
    card(false);
    stub("mkfs.ext4", 1);
    int formats = 0;
    for (int restart = 0; restart < 4; ++restart) {
        std::remove(root.path("/cmd.log").c_str());
        EXPECT_EQ(boot(), SDA_FORMAT_NONE);
        for (const auto& c : commands()) formats += c.rfind("mkfs.ext4", 0) == 0;
    }
    EXPECT_EQ(formats, 2);
    EXPECT_EQ(row(1), 2);
    EXPECT_NE(board_common_infor.sda_status, SDA_SUCCESS);
}

}  // namespace
