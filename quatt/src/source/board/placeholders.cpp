// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "board/peripheral.h"

int nfc_init() { return 0; }  // placeholder

int lorawan_read_reg() { return 0; }  // placeholder
