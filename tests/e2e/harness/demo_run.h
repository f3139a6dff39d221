// One run of a demo script (scripts/demo-inside, scripts/demo-mx-inside) as scripts/demo starts it:
// in a user, network and PID namespace of its own and in a session of its own, so an interrupt
// goes to its whole process group, as a terminal's Ctrl-C does.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {

inline std::string slurp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DemoRun {
public:
    // env: NAME=VALUE settings beside the demo's own (ORVANTIK_DEMO_TLS=1, ...).
    DemoRun(const std::string& script, bool quiet, const std::vector<std::string>& env = {}) {
        const std::string bin = quatt_binary().substr(0, quatt_binary().rfind('/'));
        char tmpl[] = "/tmp/orv-demo-test-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        out_path_ = dir_ + "/out";
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            setenv("ORV_DEMO_BIN", bin.c_str(), 1);
            if (quiet) setenv("ORVANTIK_DEMO_QUIET", "1", 1);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            FILE* f = freopen(out_path_.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            const std::string path = source_dir() + "/scripts/" + script;
            execlp("unshare", "unshare", "-rn", "--pid", "--fork", "--kill-child", "--", path.c_str(),
                   source_dir().c_str(), nullptr);
            _exit(127);
        }
    }
    ~DemoRun() {
        if (pid_ > 0 && !ended_) kill(-pid_, SIGKILL), waitpid(pid_, nullptr, 0);
        std::string rm = "rm -rf '" + dir_ + "'";
        if (!root_.empty()) rm += " '" + root_ + "' '" + root_ + "-stubs'";
        if (!dir_.empty()) {
            EXPECT_EQ(std::system(rm.c_str()), 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The process that holds the demo's user and network namespaces (nsenter -U -n -t PID).
    pid_t pid() const { return pid_; }
    std::string output() const { return slurp_file(out_path_); }
    // The demo's root, once it has said it.
    const std::string& root() {
        const std::string out = output();
        const size_t at = out.find("demo: root ");
        if (root_.empty() && at != std::string::npos) {
            const size_t from = at + 11, end = out.find_first_of(" \n", from);
            if (end != std::string::npos) root_ = out.substr(from, end - from);
        }
        return root_;
    }
    bool says(const std::string& part, std::chrono::seconds within) {
        return wait_until([&] { return output().find(part) != std::string::npos; }, within);
    }
    // Ctrl-C; true once the script has ended.
    bool interrupt() {
        if (kill(-pid_, SIGINT) != 0) return false;
        int status = 0;
        ended_ = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60));
        return ended_;
    }

private:
    std::string dir_, out_path_, root_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace e2e
