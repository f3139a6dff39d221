// Stand-ins for search, radio and bus-monitor functions that the link and the
// command layer call; each goes when its module lands.
#include "dali/dali_search.h"
#include "dali/rf.h"

#include "dali/rf.h"

int rfInit(const char*) { return 0; }  // placeholder

int search_rf_device(uint16_t) { return 0; }  // placeholder

int controlRfCmd(_rf_frame_t, uint8_t*, uint8_t) { return 0; }  // placeholder
