// ORVANTIK-QUATT: the four-channel gateway program.
#include "app/app.h"
#include "board/board.h"
#include "common/shared_setup.h"
#include "platform/command_line.h"

// Lets the command line answer first; only a negative result there leads on to the shared set-up
// and the main loop.
int main(int argc, char** argv) {
    const int answered = plat_command_line(
        argc, argv, {"ORVANTIK-QUATT", GATEWAY_CPU_SW_VERSION, "the four-channel DALI lighting gateway", "scripts/demo"});
    if (answered >= 0) return answered;
    quatt_shared_setup();
    return gateway_main();
}
