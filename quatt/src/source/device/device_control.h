// Device control: the one road by which every part of the gateway changes the output of DALI
// control gear, for one device or a whole channel, with the registry state and report records
// that follow, and the per-thread depths group control uses to drive its members.
#pragma once
#include <cstdint>

#include "device/device.h"

// How a request is addressed.
enum device_contrl_e : uint8_t {
    CONTRL_CMD_APP = 0,        // one device
    CONTRL_CMD_RHYTHM = 1,     // one device, for circadian schedules
    CONTRL_CMD_GROUP = 2,      // a group member whose group frames are already sent
    CONTRL_CMD_BROADCAST = 3,  // all gear of the channel
    CONTRL_CMD_SCENE_BRAODCAST = 4,
};

// Where a request comes from.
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
    CONTRL_BACNET = 9,
    CONTRL_BY_OBJCT_RHYTHM = 10,
    CONTRL_BY_OBJCT_SENSOR_END = 11,
    CONTRL_BY_OBJCT_SENSOR_END_MEMBER = 12,
};

// Size of the control data block callers pass.
constexpr int DEVICE_CONTROL_DATA_SIZE = 25;

// Carries out one control request. pdataBuf holds at least DEVICE_CONTROL_DATA_SIZE bytes:
// [0] on/off, [1..2] level in 0.1 % (big-endian), [3..4] kelvin, [5] white, [6] amber,
// [13..24] colour as 12 hex characters (hue, saturation, value), or [13] one primary level,
// or [13..14] one chromaticity coordinate x 65535. dpid is the mask of dpid_bit_e bits.
void device_frame_deal(device_infor_class device_infor, const uint8_t* pdataBuf, uint32_t dpid,
                       uint8_t flag, uint8_t inType);

void device_group_member_control_begin();
void device_group_member_control_end();
void device_group_member_bus_suppress_begin();
void device_group_member_bus_suppress_end();
