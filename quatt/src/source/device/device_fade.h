// Temporary fade times of timed changes (one-click runs, circadian schedules) and their restore
// before a manual control. A device that got a temporary fade time is marked pending in its
// record and in tb_fade_restore_pending of device.db, so the mark outlives a restart.
#pragma once
#include <cstdint>

#include "device/device.h"

constexpr uint8_t DALI_SET_FADE_TIME = 46;
constexpr uint8_t DALI_SET_EXTENDED_FADE_TIME = 48;

// One frame DTR0 := fadeTime, then the fade command twice, to an address byte of a channel.
void device_send_fade_time_to_address(uint16_t channel, uint16_t addrByte, uint8_t fadeTime, uint8_t fadeCommand);
// Sends a temporary fade time to a device, a whole channel (0xFFFE/0xFFFF) or a local group
// (0x0401, the group id in mDevAddr) and marks them pending; -1 for a fade command other than
// 46 or 48, else 0.
int device_send_temporary_fade_time(device_infor_class device_infor, uint8_t fadeTime, uint8_t fadeCommand);
// Marks a device (every device of a channel for 0xFFFE/0xFFFF, every member of a local group
// for 0x0401 with the group id as address) pending a fade restore.
void device_mark_fade_restore_pending(uint16_t devType, uint16_t channel, uint16_t address);
// device_prepare_manual_fade_time is declared in device.h: device control calls it.
