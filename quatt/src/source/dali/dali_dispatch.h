// MCU frame dispatcher: the one consumer of the frames the MCU sends (code, length, payload).
// It takes the firmware-update answers and the MCU version, records the queue
// acknowledgements for the send thread, and hands every other answer to the module that owns
// its data.
#pragma once
#include <cstdint>

#include "device/device.h"
#include "emergency/emergency.h"

// One MCU answer as the dispatcher and its callees see it. dataLen is the declared payload
// length N (master identifier and channel included); dataBuf holds the N - 2 data bytes after
// them and is zero beyond, so a callee reading a fixed layout never reads past the frame.
struct dali_frame_t {
    uint16_t cmd;
    uint16_t dataLen;
    uint8_t masterId;
    uint8_t channel;
    uint8_t dataBuf[512];
};

// 0 handled or ignored, -1 refused by the length checks.
int dali_cmd_handle(const uint8_t* frame, uint16_t length);
// 1 when the frame carries a firmware-update code (taken), else 0.
int dali_mcu_ota_receive_frame(const uint8_t* frame, uint16_t length);

// Value bytes of a full status read-back (update_device_status result of kind 6), by DALI
// meaning: on/off, arc level in tenths of a percent, colour temperature in kelvin, hue,
// saturation and value, white and amber.
enum : uint8_t {
    STATUS_READBACK_ONOFF = 0,   // 1 byte
    STATUS_READBACK_LEVEL = 1,   // 2 bytes, high first
    STATUS_READBACK_CCT = 3,     // 2 bytes, high first
    STATUS_READBACK_HSV = 5,     // 6 bytes: hue, saturation, value, each high first
    STATUS_READBACK_WHITE = 11,  // 1 byte
    STATUS_READBACK_AMBER = 12,  // 1 byte
};

// Test seam: the consumers the dispatcher reaches. A null table or entry uses the real one.
struct dali_dispatch_ops_t {
    device_status_bak_t (*update_status)(uint32_t channelAddr, uint8_t* pInValue, uint8_t standbyParm,
                                         uint16_t cmd);
    int (*report)(device_infor_class device, uint8_t dpid, uint8_t* data, uint8_t length);
    int (*find_group)(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum);
    dali_emergency_device_t* (*find_emergency)(public_emergency_t* emg, uint8_t channel, uint8_t shortAddr);
    void (*search_answer)(const dali_frame_t* frame, uint16_t length);
    void (*ota_receive)(const uint8_t* frame, uint16_t length);
};
void dali_dispatch_ops_set(const dali_dispatch_ops_t* ops);
