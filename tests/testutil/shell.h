// Shell command lines as the tests run them (test tools, curl, tar, sqlite3), with their output.
#pragma once
#include <string>
#include <vector>

struct ShellResult {
    int status = -1;  // the exit status, -1 when the command did not exit
    std::string out;  // its standard output
};
ShellResult shell_run(const std::string& cmd);

// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
