// Reply decoder of the single-bus registry: one MCU reply or DALI-2 input event turned into the
// record of its device (live and reported state, colour, energy and power, alarms, parameters,
// serial number, group and scene membership), the reports it queues, the sensor-ring record of
// a sensor event and the panel action of a push button or knob.
#pragma once
#include <cstdint>

#include "device/device_types.h"

// Alarm bits of a WARING_VALUE result.
enum gear_waring_type : uint32_t {
    GEAR_RUNNING_TIME_T = 0x1,
    GEAR_STATING_NUM_T = 0x2,
    GEAR_FAILURE_T = 0x4,
    GEAR_FAILURE_NUM_T = 0x8,
    GEAR_TEMPERATRUE_T = 0x4000,
};

// channelAddr: bits 0-7 the address byte (AC = 2a+1 for 0x2101, 0x7091, 0x7092, 0x70FF, 0x35FF;
// the short address for 0x7003..0x7005 and 0x0103), bits 16-23 the channel; standbyParm: the
// instance type (0x0103), (bank << 8) | offset (0x7092) or the data length (0x35FF, 0x7003).
// Null data or no registry: the zero record.
device_status_bak_t update_device_status(uint32_t channelAddr, const uint8_t* pInValue, uint16_t standbyParm,
                                         uint16_t cmd);
// The same with the number of data bytes there are; bytes past them read as zero (the
// dispatcher's frames are zero-filled; tests and the fuzz target pass short buffers).
device_status_bak_t update_device_status_n(uint32_t channelAddr, const uint8_t* pInValue, uint16_t size,
                                           uint16_t standbyParm, uint16_t cmd);

// Lighting-model calls of the decoder; a null table or entry is skipped (no membership is
// removed from a lamp while its model is not there).
struct device_decode_model_t {
    // 1 when the gateway has a scene for that DALI scene and it lists the device, 0 when not.
    int (*scene_lists_device)(uint8_t daliScene, const device_infor_class& dev);
    // 1 when a local group of that DALI group lists the device, 0 when not.
    int (*group_lists_device)(uint8_t daliGroup, const device_infor_class& dev);
    void (*delete_gear_scene)(uint8_t scene, uint8_t shortAddr);
    void (*delete_group_frame)(uint8_t group, uint8_t addrByte);
    // A push button or knob: key number, event (1 short, 2 long, 3 double, 4 knob, 5 long end),
    // knob position.
    void (*panel_action)(const device_infor_class& dev, uint8_t keyNo, uint8_t event, uint8_t position);
};
void device_decode_model_set(const device_decode_model_t* model);
