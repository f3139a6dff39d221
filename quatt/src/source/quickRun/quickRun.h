// One-click runs of the four-channel program.
#pragma once
#include <cstdint>

#include "device/device.h"

// Stops the running runs that drive the controlled object.
void quickRunPauseObjByControl(device_infor_class device_infor, uint32_t dpid, uint8_t inType);
void quickRun_gloable_init();
// One tick of all runs that are on (main loop, every second).
void quickRunRoute();
// Panel-key entry points: flip, start, or set (0 stop) the run with the id.
void toggleQuickRunStatus(int id);
void enableQuickRun(int id);
void setQuickRunStatus(int id, int status);
