// Device configuration of the four-channel program: configuration parameters written into DALI
// devices, with the registry and the parameter database kept in step.
#pragma once
#include <cstdint>

#include "device/device.h"
#include "device/device_param_mask.h"

// Writes the masked parameters to the device (every gear of the channel for the types 0xFFFE
// and 0xFFFF, a local group's gear for 0x0401), its record and the parameter database; for
// input devices (dt 2: sensors and panels) the same bits select their timers and event
// settings. Gear: 0 done; input devices: 1 done; below 0 failed (nothing changed).
int device_configure(device_infor_class device_infor, device_parame_t device_paramer, uint32_t cmd);
