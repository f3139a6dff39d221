// A small file system under a directory of a test's root that can be filled to the last byte:
// the test program enters a mount namespace of its own (so nothing is mounted where anyone else
// sees it), mounts a tmpfs on the directory, and fills it with one filler file or frees it again.
// Directories whose writers would free space again (logs that rotate) can be kept on the host's
// file system. The mounts are taken down when the object goes (and with the namespace when the
// program ends).
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace e2e {

class FullDisk {
public:
    FullDisk() = default;
    ~FullDisk() {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            umount2(it->first.c_str(), MNT_DETACH);
            std::error_code ec;
            std::filesystem::remove_all(it->second, ec);
        }
        if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Mounts a tmpfs of bytes on dir (its present content is hidden while mounted); "" or why not.
    std::string mount_on(const std::string& dir, size_t bytes) {
        static const std::string own = own_namespace();
        if (!own.empty()) return own;
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("orv-full-disk", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return "mount tmpfs on " + dir + ": " + strerror(errno);
        dir_ = dir;
        return "";
    }
    // Keeps the directory sub (a path inside the mount) on the host's file system; "" or why not.
    std::string keep_out(const std::string& sub) {
        const std::string host = dir_ + "-kept-" + std::to_string(kept_.size());
        std::error_code ec;
        std::filesystem::create_directories(dir_ + sub, ec);
        std::filesystem::create_directories(host, ec);
        if (::mount(host.c_str(), (dir_ + sub).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + host + " on " + dir_ + sub + ": " + strerror(errno);
        kept_.emplace_back(dir_ + sub, host);
        return "";
    }
    // Writes the filler until the file system has no byte left; true when it is full.
    bool fill() {
        const std::string f = dir_ + "/.filler";
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return false;
        std::vector<char> block(64 * 1024, 0);
        for (size_t size = block.size(); size > 0;) {
            ssize_t n = write(fd, block.data(), size);
            if (n < 0 && errno == ENOSPC) {
                size /= 2;  // the last pages
                continue;
            }
            if (n < 0) break;
        }
        const bool full = write(fd, block.data(), 1) < 0 && errno == ENOSPC;
        fsync(fd);
        close(fd);
        return full;
    }
    // Frees bytes (whole pages) of a full file system again; true when the filler shrank by them.
    bool leave(off_t bytes) {
        const std::string f = dir_ + "/.filler";
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0 || st.st_size < bytes) return false;
        return ::truncate(f.c_str(), st.st_size - bytes) == 0;
    }
    // Removes the filler.
    void free() { unlink((dir_ + "/.filler").c_str()); }

private:
    // The test program's own mount namespace, entered once while it has one thread; "" or why not.
    static std::string own_namespace() {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("make / private: ") + strerror(errno);
        return "";
    }
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> kept_;  // mount point, host directory
};

// Every row of every table of the databases directly in dir (the names in skip left out), as
// "file table: columns" lines in sorted order, so that rewritten rows compare equal.
inline std::string db_snapshot(const std::string& dir, const std::vector<std::string>& skip = {}) {
    std::vector<std::string> lines;
    DIR* d = opendir(dir.c_str());
    if (!d) return "";
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() < 4 || n.compare(n.size() - 3, 3, ".db") != 0) continue;
        if (std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((dir + "/" + n).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            lines.push_back(n + ": cannot open");
            sqlite3_close(db);
            continue;
        }
        sqlite3_busy_timeout(db, 5000);
        std::vector<std::string> tables;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select name from sqlite_master where type='table'", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        for (const std::string& t : tables) {
            if (std::find(skip.begin(), skip.end(), n + ":" + t) != skip.end()) continue;
            st = nullptr;
            if (sqlite3_prepare_v2(db, ("select * from \"" + t + "\"").c_str(), -1, &st, nullptr) != SQLITE_OK) {
                lines.push_back(n + " " + t + ": " + sqlite3_errmsg(db));
                continue;
            }
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string row = n + " " + t + ":";
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const unsigned char* v = sqlite3_column_text(st, i);
                    row += std::string(i ? "|" : " ") + (v ? reinterpret_cast<const char*>(v) : "NULL");
                }
                lines.push_back(row);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    closedir(d);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace e2e
