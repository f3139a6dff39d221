// Circadian schedules of the four-channel program.
#pragma once
#include <cstdint>

void biorhythm_set_sensor_hold(uint16_t devType, uint16_t channel, uint16_t address, uint32_t dpid,
                               uint8_t hold);
void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address);
