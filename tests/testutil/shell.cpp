/*
 * Runs a command through popen, reading its standard output to the end before pclose collects the
 * status.
 */
#include "testutil/shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

ShellResult shell_run(const std::string& cmd) {
    ShellResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    // A shell ended by a signal gives -1; "exit 3" gives 3.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
