// The gateway programs' command line. On a board they are started with no arguments; given any,
// they answer before they touch a file, so a user trying `--help` on a development machine
// starts nothing.
#pragma once

struct plat_program_t {
    const char* name;     // "ORVANTIK-QUATT"
    const char* version;  // program version text
    const char* summary;  // one line: what the program is
    const char* demo;     // the command that runs it against the simulator ("scripts/demo")
};

// -1 when there are no arguments (start the gateway). Otherwise the exit status after answering:
// 0 for "--version" (name and version on stdout) and for "--help" or "-h" (usage on stdout),
// 2 for anything else (the first argument not understood named, and the usage, on stderr).
int plat_command_line(int argc, char** argv, const plat_program_t& program);
