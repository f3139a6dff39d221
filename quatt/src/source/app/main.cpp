// ORVANTIK-QUATT: the four-channel gateway program.
#include "app/app.h"
#include "board/board.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
    const int answered = plat_command_line(
        argc, argv, {"ORVANTIK-QUATT", GATEWAY_CPU_SW_VERSION, "the four-channel DALI lighting gateway"});
    if (answered >= 0) return answered;
    return gateway_main();
}
