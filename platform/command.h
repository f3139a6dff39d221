// Host seam for external commands. Every command the programs run (reboot, ifconfig, route,
// date, hwclock, systemctl, init scripts, mount, mkfs, ...) goes through here as an argument
// vector and is spawned without a shell, so no outside text can change what runs. A command
// given by absolute path goes through plat_path; a bare name is looked up on PATH, where tests
// and the demo put recording stubs first.
#pragma once
#include <string>
#include <vector>

// Runs the command and waits. Returns its exit status (0..255), 128 + signal when it was
// killed, or -1 when it could not be started.
int plat_run(const std::vector<std::string>& argv);

// As plat_run, and collects at most max_output bytes of its standard output into *output.
int plat_run_capture(const std::vector<std::string>& argv, std::string* output,
                     size_t max_output = 65536);

// As plat_run, with standard output and standard error appended to log_path (an absolute
// path, through plat_path), as "cmd >> log 2>&1" would do.
int plat_run_logged(const std::vector<std::string>& argv, const std::string& log_path);
