// Circadian schedules of the four-channel program.
#pragma once
#include <cstdint>

void biorhythm_set_sensor_hold(uint16_t devType, uint16_t channel, uint16_t address, uint32_t dpid,
                               uint8_t hold);
void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address);
void public_blg_rhm_init();
// One pass of the schedule engine (main loop, every second).
void bilogical_rhythm_route();
// Panel-key entry points: flip, or switch on (1) / off (0), the schedule with the id text.
void toggleBlgRhDeviceById(const char* id);
void writeBlgRhDeviceById(const char* id, int on);
