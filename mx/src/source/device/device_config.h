// Device configuration of the single-bus program: gear parameters written to the bus (per device
// through a configuration batch, to a local group or to all devices at once), into the records
// and into the parameter database; the driving-current write and its answer; and the small
// record setters the start-up and the lighting model use.
#pragma once
#include <cstdint>

#include "device/device_types.h"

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

// One device (any type but 0x0401, 0xFFFE, 0xFFFF, or UPDATE_ADDR set), a local group (0x0401,
// mDevAddr = its id) or all devices; cmd 0 flushes the calling thread's batch. Always 0.
int device_configure(device_infor_class device_infor, device_paramer_t device_paramer, uint32_t cmd);
// Appends whole DALI frames to the calling thread's batch (flag nonzero, its data length) or
// sends it as MCU command 0x0703 and empties it (flag 0).
int config_data_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmdNo, uint8_t flag);
// Memory bank 128 locations 240/241 = drivingCurrent x 10; frameType 1 all, 2 group, 3 device.
int device_send_driving_current_to_address(uint8_t frameType, uint8_t daliAddr, uint16_t drivingCurrent);
// The answer to a driving-current read (address byte 2a+1, two bytes).
void update_device_driving_current(uint8_t addr, const uint8_t* data);

void device_cct_step_init(device_infor_class device_infor, uint8_t stepValue);
void update_device_paramer(device_infor_class deviceInfor, device_paramer_t device_paramer);
// Stores the name, then gives it to the listed device; false when the write failed (nothing changed).
bool update_device_name(device_infor_class device_infor);
void set_device_status_enable(device_infor_class device_infor, uint8_t status);
device_iot_data_class get_device_data_status(device_infor_class device_infor);
