// Stand-ins for circadian operations whose module has not landed yet.
#include "biorhythm/biorhythm.h"

void biorhythm_set_sensor_hold(uint16_t, uint16_t, uint16_t, uint32_t, uint8_t) {}  // placeholder

void biorhythm_suspend_device_today(uint16_t, uint16_t, uint16_t) {}  // placeholder

void public_blg_rhm_init() {}  // placeholder

void bilogical_rhythm_route() {}  // placeholder

void toggleBlgRhDeviceById(const char*) {}  // placeholder

void writeBlgRhDeviceById(const char*, int) {}  // placeholder
