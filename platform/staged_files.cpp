// Staged replacement of plain files (see staged_files.h).
#include "platform/staged_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/owners.h"
#include "platform/paths.h"

namespace {

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root, "/x", gives "/" and not an empty
    // name.
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// A rename lasts through a power cut only once its directory is synced. Failures here are ignored
// and do not change what commit returns.
void sync_dir(const std::string& path) {
    unique_fd d(open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) fsync(d.get());
}

// A fresh name beside target that no other staging uses.
std::string temp_beside(const std::string& target) {
    static std::atomic<unsigned long> counter{0};  // commands stage on several threads
    return target + ".stage." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

}  // namespace

staged_files::~staged_files() {
    // commit drops the entries it renamed, so only files still under their temporary names are
    // removed.
    for (const entry& e : staged_) unlink(e.tmp.c_str());
}

bool staged_files::stage(const std::string& target, const std::string& text, mode_t mode) {
    const std::string real = plat_path(target);
    const std::string tmp = temp_beside(real);
    // O_EXCL makes an already existing temporary name an error, so a leftover is never written
    // into.
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return false;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; a return of 0 counts as failure, or the loop could spin. Empty text stages an
    // empty file.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t w = write(fd.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += static_cast<size_t>(w);
    }
    // The umask may have taken bits from the mode given to open, so it is set again. The content
    // is synced now because commit only renames.
    ok = ok && fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
    // close stands first so that it runs even after a failure; release keeps fd from closing the
    // descriptor a second time.
    ok = close(fd.release()) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    staged_.push_back({tmp, real});
    return true;
}

bool staged_files::stage_copy(const std::string& from, const std::string& target) {
    std::ifstream in(plat_path(from), std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    // Only a read error counts. An empty source sets failbit on ss alone and is staged as an empty
    // file. The copy gets stage's default mode, not the source's.
    if (in.bad()) return false;
    return stage(target, ss.str());
}

bool staged_files::stage_symlink(const std::string& link_target, const std::string& target) {
    const std::string real = plat_path(target);
    const std::string tmp = temp_beside(real);
    // link_target is stored as given, without the plat_path prefix; only the link's own place is
    // prefixed.
    if (symlink(link_target.c_str(), tmp.c_str()) != 0) return false;
    staged_.push_back({tmp, real});
    return true;
}

bool staged_files::commit() {
    size_t done = 0;
    bool ok = true;
    for (; done < staged_.size(); ++done) {
        if (rename(staged_[done].tmp.c_str(), staged_[done].target.c_str()) != 0) {
            ok = false;
            break;
        }
        sync_dir(staged_[done].target);
    }
    // What was renamed stays in place even when a later rename failed; the rest waits for the
    // destructor.
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<long>(done));
    return ok;
}

void staged_files_sweep(const std::string& target) {
    const std::filesystem::path real = plat_path(target);
    // Matches stagings of any process: for "/a/conf" it removes "/a/conf.stage.12.3" and leaves
    // "/a/conf.bak". Run during a staging, it would delete that file too.
    const std::string prefix = real.filename().string() + ".stage.";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(real.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
}
