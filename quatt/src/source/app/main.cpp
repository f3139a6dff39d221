// ORVANTIK-QUATT: the four-channel gateway program.
#include "app/app.h"
#include "common/shared_setup.h"

int main() {
    quatt_shared_setup();
    return gateway_main();
}
