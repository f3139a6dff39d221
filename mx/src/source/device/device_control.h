// Device control of the single-bus program: the one entry through which every control of single
// devices and broadcasts passes. It turns a data-point mask and a control value block into DALI
// frames (batched per caller and flushed as MCU frames, or broadcast at once), writes the
// commanded state into the records, queues the reports and read-back entries, and feeds the
// strategies of motion sensors bound to a lamp.
#pragma once
#include <cstdint>

#include "device/device_types.h"
#include "device/dpid_bits.h"

enum device_contrl_e : uint8_t {
    CONTRL_CMD_APP = 0,
    CONTRL_CMD_RHYTHM = 1,
    CONTRL_CMD_GROUP = 2,
    CONTRL_CMD_BROADCAST = 3,
    CONTRL_CMD_PACKAGE = 4,
    CONTRL_CMD_PACKAGE_END = 5,
    CONTRL_CMD_SCENE_BRAODCAST = 6,
    CONTRL_CMD_GROUP_PACKAGE = 7,
};

enum contrl_object_e : uint8_t {
    CONTRL_BY_OBJCT_IDLE = 0,
    CONTRL_BY_OBJCT_PANEL_LONG = 1,
    CONTRL_BY_OBJCT_SENSOR = 2,
    CONTRL_BY_OBJCT_AUTOMATE = 3,
    CONTRL_BY_OBJCT_PANEL_LONG_START = 4,
    CONTRL_BY_OBJCT_PANEL_LONG_END = 5,
    CONTRL_QUICK = 6,
    CONTRL_BY_PANLE_SENSOR_CLC = 7,
    CONTRL_BY_PANLE_SENSOR_CLC_END = 8,
    CONTRL_BY_OBJCT_RHYTHM = 9,
};

constexpr int DEVICE_CONTROL_DATA_SIZE = 25;

// pdataBuf: at least DEVICE_CONTROL_DATA_SIZE bytes: [0] on/off, [1..2] level in 0.1 %, [3..4]
// kelvin, [5] white, [6] amber, [13..24] hue, saturation and value as four hex digits each.
// 1 when a matching device was handled on the batch, group or panel light-level path, else 0.
// The frames of flag 4 calls collect per calling thread until that thread's flag 5 call.
int device_frame_deal(device_infor_class device_infor, const uint8_t* pdataBuf, uint32_t dpid, uint8_t flag,
                      uint8_t inType);

// Appends whole DALI frames to the calling thread's batch of cmd (0x0603, 0x3103, 0x3203,
// 0x3303) and returns its data length (flag nonzero), or sends it as one MCU frame and empties
// it (flag 0, result 0).
int contrl_data_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmd, uint16_t cmdNo, uint8_t flag,
                        uint8_t inType);

// SET FADE TIME (46) or SET EXTENDED FADE TIME (48) for a device or a local group (0x0401);
// 0, or -1 for another command, a fade value out of its range or an address out of 0..63.
int device_send_temporary_fade_time(device_infor_class device_infor, uint8_t fadeTime, uint8_t fadeCommand);
