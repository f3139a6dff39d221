/*
 * Helpers for sensor rules that test the local time against daily windows, turn types and time
 * values into text, and step through a blink.
 */
#include "sensor/sensor_rules.h"

#include <time.h>

#include <cstdio>

int sensor_local_hhmm() {
    const time_t t = time(nullptr);
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_hour << 8 | lt.tm_min;
}

// Both halves are hour << 8 | minute, so 0x081E1200 runs from 08:30 to 18:00, both ends included.
// A start later than the end matches nothing.
bool sensor_window_contains(uint32_t window, int hhmm) {
    const int start = static_cast<int>(window >> 16), end = static_cast<int>(window & 0xFFFF);
    return start <= end && start <= hhmm && hhmm <= end;
}

bool sensor_windows_contain(const uint32_t* windows, int count, int max, int hhmm) {
    for (int i = 0; i < count && i < max; ++i)
        if (sensor_window_contains(windows[i], hhmm)) return true;
    return false;
}

std::string sensor_type_text(uint16_t devType, uint8_t instance) {
    char t[8];
    if (instance)
        snprintf(t, sizeof t, "%04X%02X", devType, instance);
    else
        snprintf(t, sizeof t, "%04X", devType);
    return t;
}

// For dpid 1, v is in seconds: 3661 gives "01:01:01". Otherwise it is a packed window.
std::string sensor_time_value_text(uint8_t dpid, uint32_t v) {
    char t[24];
    if (dpid == 1)
        snprintf(t, sizeof t, "%02u:%02u:%02u", v / 3600, v / 60 % 60, v % 60);
    else
        snprintf(t, sizeof t, "%02u:%02u-%02u:%02u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return t;
}

// Four calls set 5, 6, 5, 6; the fourth already returns true, so its command still has to be used.
bool sensor_blink_pass_t::next() {
    if (phase == 0) {
        cmd = 5;  // RECALL MAX LEVEL
        phase = 1;
    } else if (phase == 1) {
        cmd = 6;  // RECALL MIN LEVEL
        phase = 0;
    }
    if (++count >= 4) {
        count = 0;
        phase = 2;
    }
    return phase == 2;
}

void sensor_blink_pass_t::reset() {
    phase = 0;
    cmd = 5;
}
