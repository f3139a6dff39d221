/*
 * Answers a program's command-line words before anything else starts. The one entry function
 * returns -1 for the caller to carry on, or prints an answer and returns an exit status. Help and
 * errors share one usage text and differ only in the stream and the status.
 */
#include "platform/command_line.h"

#include <cstdio>
#include <cstring>

namespace {

void usage(FILE* to, const plat_program_t& p) {
    std::fprintf(to,
                 "usage: %s [--version | --help]\n"
                 "%s %s: %s.\n"
                 "It takes no arguments: on a board it runs as it is started. On a development machine\n"
                 "set ORVANTIK_ROOT to a private directory, which prefixes every path it opens, and run it\n"
                 "against the simulator; README.md in the source tree shows how (%s).\n",
                 p.name, p.name, p.version, p.summary, p.demo);
}

bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

}  // namespace

int plat_command_line(int argc, char** argv, const plat_program_t& program) {
    // Covers an argc of 0 too, so argv[1] is not read when it is absent.
    if (argc <= 1) return -1;
    if (argc == 2 && is(argv[1], "--version")) {
        std::printf("%s %s\n", program.name, program.version);
        std::fflush(stdout);
        return 0;
    }
    if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) {
        usage(stdout, program);
        std::fflush(stdout);
        return 0;
    }
    // "--version extra": the version word is understood, the one after it is not.
    const char* unknown = argc > 2 && (is(argv[1], "--version") || is(argv[1], "--help") || is(argv[1], "-h"))
                              ? argv[2]
                              : argv[1];
    // "--version extra" has argc 3, so it passes both branches above and names "extra"; "foo bar"
    // names "foo".
    std::fprintf(stderr, "%s: unknown argument '%s'\n", program.name, unknown);
    usage(stderr, program);
    return 2;
}
