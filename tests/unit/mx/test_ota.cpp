// The single-bus update's storage check and its paths on a temporary root: the room an image
// needs, the card's mount path and the staging file beside a download.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "board/board.h"
#include "board/sda.h"
#include "ota/ota.h"
#include "testutil/temp_root.h"

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;

class OtaStorage : public ::testing::Test {
protected:
    void SetUp() override { board_common_infor.sda_status = SDA_NONE; }
    void TearDown() override {
        unsetenv("ORVANTIK_TEST_OTA_FREE_BYTES");
        unsetenv("ORVANTIK_TEST_OTA_TOTAL_BYTES");
        board_common_infor.sda_status = SDA_NONE;
    }
    static void disk(unsigned long long free, unsigned long long total = 200 * kMiB) {
        setenv("ORVANTIK_TEST_OTA_FREE_BYTES", std::to_string(free).c_str(), 1);
        setenv("ORVANTIK_TEST_OTA_TOTAL_BYTES", std::to_string(total).c_str(), 1);
    }
    void card(const char* mounts) {
        root.mkdir("/proc");
        root.write("/proc/mounts", mounts);
        board_common_infor.sda_status = SDA_SUCCESS;
    }
    TempRoot root;
};

TEST_F(OtaStorage, RoomForTheImageHeadroomAndASecondCopy) {
    struct Case {
        unsigned long long free, total, size;
        int keep, enough;
    };
    const Case cases[] = {
        {15 * kMiB + 1, 50 * kMiB, 0, 1, 1},  // size 0 counts as 6 MiB: 6 + 3 + 6 MiB
        {15 * kMiB, 50 * kMiB, 0, 1, 0},      // free must exceed what is needed
        {9 * kMiB + 1, 50 * kMiB, 0, 0, 1},   // no second copy: 6 + 3 MiB
        {5 * kMiB + 1, 50 * kMiB, kMiB, 1, 1},
        {5 * kMiB, 50 * kMiB, kMiB, 1, 0},
        {51 * kMiB, 1000 * kMiB, kMiB, 0, 1},   // 94 % used
        {50 * kMiB, 1000 * kMiB, kMiB, 0, 0},   // room enough, but 95 % used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.free) + " of " + std::to_string(c.total) + " free, " + std::to_string(c.size));
        disk(c.free, c.total);
        EXPECT_EQ(mqtt_ota_storage_enough(0, c.size, c.keep), c.enough);
    }
    // Without a usable card there is nothing to check on it.
    disk(100 * kMiB);
    EXPECT_EQ(mqtt_ota_storage_enough(1, kMiB, 0), 0);
    card("/dev/sda1 /mnt/card ext4 rw 0 0\n");
    root.mkdir("/mnt");
    root.mkdir("/mnt/card");
    EXPECT_EQ(mqtt_ota_storage_enough(1, kMiB, 0), 1);
}

TEST_F(OtaStorage, PathsOnTheCardAndBesideADownload) {
    char path[64];
    EXPECT_EQ(mqtt_build_mount_file_path(path, sizeof path, "ORVANTIK-MX"), -1);  // no card
    card("/dev/root / squashfs ro 0 0\n/dev/sda1 /mnt/sda1 vfat rw 0 0\n");
    ASSERT_EQ(mqtt_build_mount_file_path(path, sizeof path, "ORVANTIK-MX"), 0);
    EXPECT_STREQ(path, "/mnt/sda1/ORVANTIK-MX");
    card("/dev/sda /mnt/ vfat rw 0 0\n");
    ASSERT_EQ(mqtt_build_mount_file_path(path, sizeof path, "BACNET"), 0);
    EXPECT_STREQ(path, "/mnt/BACNET");  // no second "/"
    EXPECT_EQ(mqtt_build_mount_file_path(path, 8, "BACNET"), -1);  // does not fit

    ASSERT_EQ(ota_build_same_dir_file_path(path, sizeof path, "/mnt/sda1/ORVANTIK-MX", "localGwSwFile"), 0);
    EXPECT_STREQ(path, "/mnt/sda1/localGwSwFile");
    ASSERT_EQ(ota_build_same_dir_file_path(path, sizeof path, "ORVANTIK-MX", "BACNET"), 0);
    EXPECT_STREQ(path, "BACNET");
    EXPECT_EQ(ota_build_same_dir_file_path(path, 10, "/mnt/sda1/x", "localGwSwFile"), -1);
    EXPECT_EQ(ota_build_same_dir_file_path(path, sizeof path, nullptr, "x"), -1);
}

}  // namespace
