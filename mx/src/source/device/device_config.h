// Device configuration of the single-bus program: gear parameters written to the bus (per device
// through a configuration batch, to a local group or to all devices at once), into the records
// and into the parameter database; the driving-current write and its answer; and the small
// record setters the start-up and the lighting model use.
#pragma once
#include <cstdint>

#include "device/device_param_mask.h"
#include "device/device_types.h"

// One device (any type but 0x0401, 0xFFFE, 0xFFFF, or UPDATE_ADDR set), a local group (0x0401,
// mDevAddr = its id) or all devices; cmd 0 flushes the calling thread's batch. The records are
// stored before anything is sent: -1 when they could not be (nothing sent, nothing taken), else 0.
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
