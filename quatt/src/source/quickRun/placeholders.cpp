// Stand-ins for one-click run operations whose module has not landed yet.
#include "quickRun/quickRun.h"

void quickRunPauseObjByControl(device_infor_class, uint32_t, uint8_t) {}  // placeholder

void quickRun_gloable_init() {}  // placeholder

void quickRunRoute() {}  // placeholder

void toggleQuickRunStatus(int) {}  // placeholder

void enableQuickRun(int) {}  // placeholder

void setQuickRunStatus(int, int) {}  // placeholder
