// One-click runs of the four-channel program: the shared run engine (quickRun/quickRun.h) with
// this program's outputs, and the stop on external control in this program's device terms.
#pragma once
#include <cstdint>

#include "device/device.h"
#include "quickRun/quickRun.h"

// Start-up: opens "/DALI/quickRun.db" and loads the stored runs (called once by main).
void quickRun_gloable_init();
// Stops the running runs that drive the controlled object (device and group control call it
// before taking their own locks).
void quickRunPauseObjByControl(device_infor_class device_infor, uint32_t dpid, uint8_t inType);
