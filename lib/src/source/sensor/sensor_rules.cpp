#include "sensor/sensor_rules.h"

#include <time.h>

int sensor_local_hhmm() {
    const time_t t = time(nullptr);
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_hour << 8 | lt.tm_min;
}

bool sensor_window_contains(uint32_t window, int hhmm) {
    const int start = static_cast<int>(window >> 16), end = static_cast<int>(window & 0xFFFF);
    return start <= end && start <= hhmm && hhmm <= end;
}

bool sensor_windows_contain(const uint32_t* windows, int count, int max, int hhmm) {
    for (int i = 0; i < count && i < max; ++i)
        if (sensor_window_contains(windows[i], hhmm)) return true;
    return false;
}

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
