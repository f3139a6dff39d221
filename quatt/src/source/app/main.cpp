// ORVANTIK-QUATT: the four-channel gateway program.
#include "app/app.h"

int main() { return gateway_main(); }
