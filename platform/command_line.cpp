#include "platform/command_line.h"

#include <cstdio>
#include <cstring>

int plat_command_line(int argc, char** argv, const plat_program_t& program) {
    if (argc <= 1) return -1;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", program.name, program.version);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr,
                 "%s: unknown argument '%s'\n"
                 "usage: %s [--version]\n"
                 "%s %s: %s.\n"
                 "It takes no arguments: on a board it runs as it is started. On a development machine\n"
                 "set ORVANTIK_ROOT to a private directory, which prefixes every path it opens, and run it\n"
                 "against the simulator; README.md in the source tree shows how (scripts/demo).\n",
                 program.name, argc > 1 ? argv[1] : "", program.name, program.name, program.version,
                 program.summary);
    return 2;
}
