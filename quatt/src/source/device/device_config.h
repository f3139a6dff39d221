// Device configuration of the four-channel program: configuration parameters written into DALI
// devices, with the registry and the parameter database kept in step.
#pragma once
#include <cstdint>

#include "device/device.h"

// Mask bits of device_configure: which fields of the parameter record to write.
enum device_paramer_code_e : uint32_t {
    UPDATE_ADDR = 0x1,
    UPDATE_FADE_TIME = 0x2,
    UPDATE_POWER_STATE = 0x4,
    UPDATE_SYSTEMFAIL_STATE = 0x8,
    UPDATE_MAX_BRIGHTNESS = 0x10,
    UPDATE_MIN_BRIGHTNESS = 0x20,
    UPDATE_POWERCCT = 0x40,
    UPDATE_SYSTEMFAIL_CCT = 0x80,
    UPDATE_COOL_CCT = 0x100,
    UPDATE_WARM_CCT = 0x200,
    UPDATE_STANDBY_POWER = 0x400,
    UPDATE_MAX_POWER = 0x800,
    UPDATE_POWER_HSV = 0x1000,
    UPDATE_FAILE_HSV = 0x2000,
    UPDATE_WARING_RUNNING_TIME = 0x4000,
    UPDATE_WARING_TEMPERTURE = 0x8000,
    UPDATE_FADE_RATE = 0x10000,
    UPDATE_PHY_COOL_CCT = 0x20000,
    UPDATE_PHY_WARM_CCT = 0x40000,
    UPDATE_CCT_STEP = 0x80000,
    UPDATE_TEMP_THRESHOLDS = 0x100000,
    UPDATE_RUNTEIM_THRESHOLDS = 0x200000,
    UPDATE_DRIVE_CURRENT = 0x400000,
};

// Writes the masked parameters to the device (every gear of the channel for the types 0xFFFE
// and 0xFFFF, a local group's gear for 0x0401), its record and the parameter database; for
// input devices (dt 2: sensors and panels) the same bits select their timers and event
// settings. Gear: 0 done; input devices: 1 done; below 0 failed (nothing changed).
int device_configure(device_infor_class device_infor, device_parame_t device_paramer, uint32_t cmd);
