// ORVANTIK-MX: the single-bus gateway program.
#include "app/app.h"

int main() { mx_main(); }
