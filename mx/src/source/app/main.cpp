// ORVANTIK-MX: the single-bus gateway program.
#include "app/app.h"
#include "board/board.h"
#include "common/shared_setup.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
    const int answered =
        plat_command_line(argc, argv, {"ORVANTIK-MX", MX_CPU_SW_VERSION, "the single-bus DALI lighting gateway", "scripts/demo mx"});
    // A command line that was answered ends the program here with that status; a negative value
    // means the gateway starts.
    if (answered >= 0) return answered;
    mx_shared_setup();
    mx_main();
}
