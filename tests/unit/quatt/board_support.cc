// Recording command stubs for in-process tests.
#include "board_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>


// Puts a directory of small shell scripts at the front of PATH, so that commands the test process
// starts by name reach a recorder instead of the real program. The constructor saves PATH and the
// log variable and points both at the directory; add then writes one script per command, each run
// appends a line to the log, and lines reads it back in order. The destructor restores the
// environment, so the object has to outlive the commands it is meant to catch.
CommandStubs::CommandStubs(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "/usr/bin:/bin";
    const char* l = std::getenv("ORVANTIK_CMD_LOG");
    had_log_ = l != nullptr;
    if (l) old_log_ = l;
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    setenv("ORVANTIK_CMD_LOG", (dir_ + "/commands.log").c_str(), 1);
}

CommandStubs::~CommandStubs() {
    setenv("PATH", old_path_.c_str(), 1);
    // A child process can tell an empty variable from an absent one, so a variable that was absent
    // before is removed again.
    if (had_log_)
        setenv("ORVANTIK_CMD_LOG", old_log_.c_str(), 1);
    else
        unsetenv("ORVANTIK_CMD_LOG");
}

void CommandStubs::add(const std::string& name, int exit_status, const std::string& extra_script) const {
    std::string file = dir_ + "/" + name;
    {
        std::ofstream s(file, std::ios::trunc);
        s << "#!/bin/sh\n"
          << "printf '%s' '" << name << "' >> \"$ORVANTIK_CMD_LOG\"\n"
          << "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$ORVANTIK_CMD_LOG\"; done\n"
          << "printf '\\n' >> \"$ORVANTIK_CMD_LOG\"\n"
          << extra_script << "\n"
          << "exit " << exit_status << "\n";
    }
    // The shell skips a file on PATH that is not executable, so without this mode the real command
    // would run.
    chmod(file.c_str(), 0755);
}

std::vector<std::string> CommandStubs::lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
