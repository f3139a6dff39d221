// SD card of the single-bus program. Every device node, mount table and log file goes through
// the path root, and every OS tool runs as an argument vector without a shell.
#include "board/sda.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/db_savepoint.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {
constexpr const char* kMountDir = "/mnt/sda";
constexpr const char* kMountLog = "/tmp/sda_mount.log";
constexpr const char* kFsckLog = "/tmp/sda_fsck.log";
constexpr const char* kFormatLog = "/tmp/format_sda.log";
constexpr const char* kFstab = "/etc/config/fstab";

// Stays null when the database cannot be opened. The card is still handled then, but
// insert_sda_infor returns -1 and the counts do not survive a restart.
sqlite3* sdaSql = nullptr;
bool sdaDbReady = false;
// The two counts mirror tb_sda: row id 0 holds failed repairs and row id 1 holds format attempts.
// sda_init loads them, so they add up over several program starts.
int sdaInitCount = 0;
int sdaFormatCount = 0;
std::atomic<bool> g_run{true};
// 0 is the first look for the device, 1 the second, 2 the mount after the file system check, and 4
// the end.
int g_repair_state = 0;

void write_text(const char* path, const std::string& text) {
    std::ofstream(plat_path(path), std::ios::trunc) << text;
}

// Used when the card is mounted or there is no usable card, so old failures do not count against
// the next one. The counts in memory are cleared even if the database writes fail.
void store_both_zero() {
    insert_sda_infor(0, 0);
    insert_sda_infor(1, 0);
    sdaInitCount = 0;
    sdaFormatCount = 0;
}

// Turns every disabled mount entry into an enabled one, whatever its spacing.
bool enable_fstab_entries() {
    std::ifstream in(plat_path(kFstab));
    if (!in) return false;
    std::stringstream out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string a, b, c, extra;
        // Only a line of exactly these three words matches. Replacing just the last '0' keeps the
        // indentation, so "  option enabled '0'" becomes "  option enabled '1'", and every other
        // line is copied as it is.
        if ((words >> a >> b >> c) && !(words >> extra) && a == "option" && b == "enabled" && c == "'0'")
            line.replace(line.rfind("'0'"), 3, "'1'");
        out << line << "\n";
    }
    in.close();
    // Opening with trunc empties the file, so this must come after the whole content has been
    // collected in out.
    std::ofstream w(plat_path(kFstab), std::ios::trunc);
    w << out.str();
    return static_cast<bool>(w.flush());
}

// Unmounts, makes the file system, rebuilds the fstab, enables its entries and mounts, in that
// order. After a failed step the later ones are skipped. Success shows in sda_status; on failure
// the status stays as it was.
void format_card() {
    char dev[128];
    int found = get_sda_device_path(dev, sizeof dev);
    if (!found) {
        LOG_INFO("skip format, sda path ret:%d", found);
        return;
    }
    ++sdaFormatCount;
    LOG_INFO("format %s,sdaFormatCount:%d.........", dev, sdaFormatCount);
    // With a stored count of 0 or 1 the card is formatted and 1 or 2 is saved. With 2 the count
    // reaches 3 and nothing is done, so there are at most two attempts until store_both_zero
    // clears the count.
    if (sdaFormatCount >= 3) return;
    // Counted before the attempt, so a card that keeps failing is not formatted at every start.
    if (insert_sda_infor(1, sdaFormatCount) == 0)
        LOG_INFO("sda format retry count saved:%d, reboot disabled", sdaFormatCount);
    else
        LOG_INFO("sda format count save failed:%d, reboot disabled", sdaFormatCount);

    std::string device = plat_path(dev);
    std::string mnt = plat_path(kMountDir);
    std::error_code ec;
    std::filesystem::create_directories(mnt, ec);
    write_text(kFormatLog, std::string("format ") + dev + " start\n");
    // Either command may fail simply because nothing is mounted there, so the results are ignored.
    // mkfs.ext4 must not work on a mounted card.
    run_sda_cmd({"umount", mnt}, kFormatLog);
    run_sda_cmd({"umount", device}, kFormatLog);
    bool ok = true;
    // -F keeps mkfs.ext4 from stopping to ask, for instance when the device is a whole disk and
    // not a partition.
    if (run_sda_cmd({"mkfs.ext4", "-F", device}, kFormatLog) != 0) {
        LOG_INFO("mkfs.ext4 failed:%s", dev);
        ok = false;
    }
    if (ok) {
        std::string fstab;
        // The new file system has a new UUID, so the old fstab entry no longer fits. block detect
        // prints entries for the devices it finds, switched off by default, which is why
        // enable_fstab_entries has to follow.
        int rc = plat_run_capture({"block", "detect"}, &fstab);
        if (rc == 0) {
            write_text(kFstab, fstab);
        } else {
            LOG_INFO("block detect failed");
            ok = false;
        }
    }
    if (ok && !enable_fstab_entries()) ok = false;
    if (ok) run_sda_cmd({"sync"}, kFormatLog);
    if (ok && mount_sda_device(dev) != 0) ok = false;
    if (ok) {
        board_common_infor.sda_status = SDA_SUCCESS;
        LOG_INFO("sda format finished and mounted, reboot disabled");
        FLOG(HISTORY_TYPE_SYSTEM, "sda format finished and mounted, reboot disabled");
    } else {
        std::printf("sda format failed:%s, log:%s\n", dev, kFormatLog);
        FLOG(HISTORY_TYPE_SYSTEM, "sda format failed:%s, log:%s", dev, kFormatLog);
    }
}

// The repair cycle; returns 0 when the thread should end.
int repair_step() {
    LOG_INFO("diskStatus:%d", g_repair_state);
    char dev[128];
    // With a card the states run 0, 2 and then mounted or 4. Without one they run 0, 1, 4, so a
    // device that appears late gets a second look about a second later.
    switch (g_repair_state) {
        case 0:
        case 1: {
            int ret = get_sda_device_path(dev, sizeof dev);
            LOG_INFO("sda path:%s,ret:%d", ret ? dev : "", ret);
            if (ret) {
                // The check has to run before the mount, and -a repairs without asking. Its result
                // is not used, since fsck also returns nonzero after a successful repair; the
                // mount in the next state decides.
                run_sda_cmd({"fsck.ext4", "-a", plat_path(dev)}, kFsckLog);
                LOG_INFO("sda cmd:%s %s %s", "fsck.ext4", "-a", dev);
                g_repair_state = 2;
            } else {
                g_repair_state = g_repair_state == 0 ? 1 : 4;
            }
            return 1;
        }
        case 2:
            if (get_sda_device_path(dev, sizeof dev) && mount_sda_device(dev) == 0) {
                board_common_infor.sda_status = SDA_SUCCESS;
                store_both_zero();
                LOG_INFO("sda init fixed and mounted:%s", dev);
                LOG_INFO("sda init fixed and mounted, reboot disabled");
                // The state stays at 2, but sda_status is now SDA_SUCCESS, so sda_check_step no
                // longer comes here.
                return 1;
            }
            ++sdaInitCount;
            // Only 1 and 2 are ever saved here; a third failure raises the count in memory alone.
            if (sdaInitCount < 3) {
                if (insert_sda_infor(0, sdaInitCount) == 0)
                    LOG_INFO("sda init retry count saved:%d, reboot disabled", sdaInitCount);
                else
                    LOG_INFO("sda init count save failed:%d, reboot disabled", sdaInitCount);
            }
            g_repair_state = 4;
            return 1;
        default:
            return 0;
    }
}
}  // namespace

int sda_init_count() { return sdaInitCount; }
int sda_format_count() { return sdaFormatCount; }

// The partition is tried before the whole disk, because a partitioned card has its file system on
// the partition. The buffer gets the plain device name, so a caller must pass it through plat_path
// before opening it. A name that does not fit the buffer gives 0.
int get_sda_device_path(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    std::error_code ec;
    for (const char* dev : {"/dev/sda1", "/dev/sda"}) {
        if (std::filesystem::exists(plat_path(dev), ec)) return safe_str_copy(buffer, size, dev) == 0 ? 1 : 0;
    }
    return 0;
}

// Each line of /proc/mounts starts with the device and its mount point. The names are compared in
// full, so /dev/sda2 or /dev/sdb1 is not taken for the card.
int get_sda_mount_path(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    std::ifstream in(plat_path("/proc/mounts"));
    for (std::string line; std::getline(in, line);) {
        char dev[128] = {}, mnt[256] = {};
        // The widths are one less than the array sizes, which leaves room for the terminating
        // zero.
        if (std::sscanf(line.c_str(), "%127s %255s", dev, mnt) != 2) continue;
        if (std::strcmp(dev, "/dev/sda1") == 0 || std::strcmp(dev, "/dev/sda") == 0)
            return safe_str_copy(buffer, size, mnt) == 0 ? 1 : 0;
    }
    return 0;
}

// The joined line is only for the log. The command itself gets argv, so an argument with a space
// stays in one piece.
int run_sda_cmd(const std::vector<std::string>& argv, const char* log_file) {
    if (argv.empty()) return -1;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    LOG_INFO("sda cmd:%s", line.c_str());
    int ret = log_file ? plat_run_logged(argv, log_file) : plat_run(argv);
    LOG_INFO("sda cmd ret:%d", ret);
    return ret;
}

// tb_sda has no unique key, so a plain insert would leave two rows for one id. The old row is
// deleted first, and the savepoint is committed only when both statements worked.
int insert_sda_infor(int id, int value) {
    if (!sdaSql) return -1;
    db_savepoint sp(sdaSql);
    int rc;
    {
        sql_stmt st;
        rc = sqlite3_prepare_v2(sdaSql, "delete from tb_sda where id = ?", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int(st.s, 1, id);
            rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(sdaSql);
        }
    }
    {
        sql_stmt st;
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(sdaSql, "insert into tb_sda(id, countNo) values(?, ?)", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int(st.s, 1, id);
            sqlite3_bind_int(st.s, 2, value);
            rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(sdaSql);
        }
    }
    if (rc == SQLITE_OK) rc = sp.commit();
    if (rc != SQLITE_OK) {
        LOG_INFO("sqlite3_exec failed:%d\n", rc);
        return -1;
    }
    return 0;
}

// Tries block mount first, which works from the fstab, and then a direct mount. In both cases the
// mount table has the last word: 0 is returned only when the card is listed there.
int mount_sda_device(const char* device) {
    if (!device || !*device) return -1;
    std::error_code ec;
    std::filesystem::create_directories(plat_path(kMountDir), ec);
    write_text(kMountLog, std::string("mount ") + device + " start\n");
    char mnt[256];
    if (run_sda_cmd({"block", "mount"}, kMountLog) == 0 && get_sda_mount_path(mnt, sizeof mnt)) {
        LOG_INFO("sda mounted:%s -> %s", device, mnt);
        run_sda_cmd({"sync"}, nullptr);
        return 0;
    }
    bool mnt_in_use = false;
    {
        std::ifstream in(plat_path("/proc/mounts"));
        for (std::string line; std::getline(in, line);) {
            char d[128] = {}, m[256] = {};
            if (std::sscanf(line.c_str(), "%127s %255s", d, m) == 2 && std::strcmp(m, kMountDir) == 0) mnt_in_use = true;
        }
    }
    // When something already sits on the mount directory, a second mount would go on top of it.
    // The command is then skipped, and the check below finds out whether the card is mounted.
    if (!mnt_in_use && run_sda_cmd({"mount", plat_path(device), plat_path(kMountDir)}, kMountLog) != 0) {
        LOG_INFO("mount sda failed:%s", device);
        return -1;
    }
    if (!get_sda_mount_path(mnt, sizeof mnt)) {
        LOG_INFO("sda mount check failed:%s", device);
        return -1;
    }
    LOG_INFO("sda mounted:%s -> %s", device, mnt);
    run_sda_cmd({"sync"}, nullptr);
    return 0;
}

// Finds out the state of the card without mounting or changing it; the check thread acts on
// sda_status later. Call it before that thread runs, because both use the same counts and database
// handle without a lock.
int sda_init() {
    sdaDbReady = false;
    sdaInitCount = sdaFormatCount = 0;
    g_repair_state = 0;
    g_run.store(true);
    if (sdaSql) {
        sqlite3_close(sdaSql);
        sdaSql = nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(plat_path("/usr"), ec);
    int rc = sqlite3_open(plat_path("/usr/sda.db").c_str(), &sdaSql);
    if (rc != SQLITE_OK) {
        LOG_INFO("sqlite3_open sda.db failed:%d", rc);
        // sqlite3_open normally gives back a handle even when it fails, so it still has to be
        // closed.
        sqlite3_close(sdaSql);
        sdaSql = nullptr;
    } else {
        rc = sqlite3_exec(sdaSql, "create table if not exists tb_sda(id int, countNo int)", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) LOG_INFO("sqlite3_exec failed:%d", rc);
        sql_stmt st;
        if (sqlite3_prepare_v2(sdaSql, "select id, countNo from tb_sda", -1, &st.s, nullptr) == SQLITE_OK) {
            while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
                int id = sqlite3_column_int(st.s, 0);
                if (id == 0) sdaInitCount = sqlite3_column_int(st.s, 1);
                if (id == 1) sdaFormatCount = sqlite3_column_int(st.s, 1);
            }
            if (rc == SQLITE_DONE) sdaDbReady = true;
            else LOG_INFO("error : %s\n", sqlite3_errmsg(sdaSql));
        } else {
            LOG_INFO("error : %s\n", sdaSql ? sqlite3_errmsg(sdaSql) : "unknown");
        }
    }
    LOG_INFO("sdaInitCount:%d,sdaFormatCount:%d", sdaInitCount, sdaFormatCount);

    char dev[128];
    if (!get_sda_device_path(dev, sizeof dev)) return SDA_NONE;
    int fd = open(plat_path(dev).c_str(), O_RDONLY | O_CLOEXEC);
    // A device node can exist with no card behind it, and then the open fails, so this counts as
    // no card.
    if (fd < 0) return SDA_NONE;
    uint64_t bytes = 0;
    struct stat st{};
    bool sized = false;
    if (fstat(fd, &st) == 0) {
        // st_size is 0 for a block device, so its size has to come from the driver.
        if (S_ISBLK(st.st_mode)) sized = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
        else if (S_ISREG(st.st_mode)) {  // a card image standing in for the card
            bytes = static_cast<uint64_t>(st.st_size);
            sized = true;
        }
    }
    close(fd);
    if (!sized) return SDA_NO_SPACE;
    // Divides by 2^30, so a card of 32,000,000,000 bytes is logged as 29.80 GB.
    LOG_INFO("sda device:%s size:%.2f GB", dev, static_cast<double>(bytes) / (1ull << 30));

    char mnt[256];
    if (get_sda_mount_path(mnt, sizeof mnt)) {
        LOG_INFO("sda already mounted:%s", mnt);
        store_both_zero();
        return SDA_SUCCESS;
    }
    std::ifstream in(plat_path(kFstab));
    // From here on the result chooses between repair and erasure: SDA_INIT_ERRRO leads to a file
    // system check and a mount, SDA_FORMAT_NONE to format_card.
    if (!in) return SDA_FORMAT_NONE;
    std::vector<std::string> lines;
    bool has_uuid = false;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 2048) line.resize(2048);
        if (line.find("uuid") != std::string::npos) has_uuid = true;
        lines.push_back(line);
    }
    if (!has_uuid) return SDA_FORMAT_NONE;
    // Looks at the last two lines, or at the only one. With 7 lines these are indexes 5 and 6. A
    // '1' there, as in "option enabled '1'", stands for an enabled entry, so the card is repaired
    // and not formatted.
    for (size_t i = lines.size() >= 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
        if (lines[i].find('1') != std::string::npos) {
            LOG_INFO("find fstab last line for 1");
            return SDA_INIT_ERRRO;
        }
    }
    return SDA_FORMAT_NONE;
}

// Returns 1 while the thread should go on. A mounted card takes the default branch, so the thread
// keeps polling and acts if the status changes.
int sda_check_step() {
    if (!g_run.load()) return 0;
    switch (board_common_infor.sda_status) {
        case SDA_INIT_ERRRO:
            if (!repair_step()) g_run.store(false);
            break;
        case SDA_FORMAT_NONE:
            format_card();
            // Stops whatever the outcome, so one run formats at most once; only a new sda_init
            // sets the flag again.
            g_run.store(false);
            break;
        case SDA_NONE:
        case SDA_NO_SPACE:
            store_both_zero();
            g_run.store(false);
            break;
        default:
            break;
    }
    return g_run.load() ? 1 : 0;
}

void system_sda_check_route() {
    while (sda_check_step()) std::this_thread::sleep_for(std::chrono::seconds(1));
    LOG_INFO("thread_board_id end....");
}
