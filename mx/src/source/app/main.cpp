// ORVANTIK-MX: the single-bus gateway program.
#include "app/app.h"
#include "common/shared_setup.h"

int main() {
    mx_shared_setup();
    mx_main();
}
