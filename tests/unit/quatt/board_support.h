// Test helper: recording command stubs first on PATH for in-process tests.
#pragma once
#include <string>
#include <vector>

class CommandStubs {
public:
    explicit CommandStubs(const std::string& dir);  // dir: a host directory for the stubs
    ~CommandStubs();
    CommandStubs(const CommandStubs&) = delete;
    CommandStubs& operator=(const CommandStubs&) = delete;

    // A stub that records "name arg ..." and then runs extra_script (shell text) and exits.
    void add(const std::string& name, int exit_status = 0, const std::string& extra_script = "") const;
    std::vector<std::string> lines() const;

private:
    std::string dir_;
    std::string old_path_;
    bool had_log_ = false;
    std::string old_log_;
};
