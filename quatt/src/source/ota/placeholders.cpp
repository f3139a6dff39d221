// Stand-ins for update functions other modules call; each goes when its module lands.
#include "ota/ota.h"

void mcu_update_report_busy(int, int) {}  // placeholder
