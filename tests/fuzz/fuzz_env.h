// What every fuzz target runs in: console logging off (one debug line per input buries
// libFuzzer's report, which goes to standard error, and fills the disk), a private file-system
// root removed at exit, a PATH with no commands on it, so that no input can make the code
// under test start a real program (reboot, date, ...), and no main-loop pause. Include it once per target and call
// fuzz_env_root() for the root.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz_env_detail {

inline std::string& root_dir() {
    static std::string dir;
    return dir;
}

inline void remove_root() {
    std::error_code ec;
    if (!root_dir().empty()) std::filesystem::remove_all(root_dir(), ec);
}

inline int set_up() {
    fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
    // In memory where there is a tmpfs: the loaders write (and sync) files on every input.
    char shm[] = "/dev/shm/orv-fuzz-XXXXXX";
    char tmp[] = "/tmp/orv-fuzz-XXXXXX";
    char* tmpl = mkdtemp(shm) ? shm : mkdtemp(tmp) ? tmp : nullptr;
    if (tmpl) {
        root_dir() = tmpl;
        std::error_code ec;
        std::filesystem::create_directories(root_dir() + "/DALI/log", ec);
        std::filesystem::create_directories(root_dir() + "/usr", ec);
        std::filesystem::create_directories(root_dir() + "/etc", ec);
        std::filesystem::create_directories(root_dir() + "/no-commands", ec);
        setenv("ORVANTIK_ROOT", root_dir().c_str(), 1);
        setenv("PATH", (root_dir() + "/no-commands").c_str(), 1);
        // The factory reset paces its steps by the main-loop pass: no waiting between inputs.
        setenv("ORVANTIK_TEST_LOOP_SLEEP_US", "0", 1);
        atexit(remove_root);
    }
    return 0;
}

inline const int ready = set_up();

}  // namespace fuzz_env_detail

inline const std::string& fuzz_env_root() { return fuzz_env_detail::root_dir(); }

// Writes bytes to a file under the private root (abs is the path the program opens).
inline void fuzz_env_write(const std::string& abs, const uint8_t* data, size_t size) {
    FILE* f = fopen((fuzz_env_root() + abs).c_str(), "wb");
    if (!f) return;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}
