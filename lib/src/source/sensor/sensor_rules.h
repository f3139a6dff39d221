// Sensor rules both programs evaluate alike: the time window of a run condition and the
// MAX/MIN step of the blink acknowledgement.
#pragma once
#include <cstdint>

// Local time as hour x 256 + minute.
int sensor_local_hhmm();

// A window is start << 16 | end, both hour x 256 + minute, bounds included; a window whose
// start lies after its end never matches.
bool sensor_window_contains(uint32_t window, int hhmm);
// True when one of the first count windows contains hhmm (count capped at max).
bool sensor_windows_contain(const uint32_t* windows, int count, int max, int hhmm);

// The blink pass: RECALL MAX LEVEL, RECALL MIN LEVEL, MAX, MIN, then the list is done.
struct sensor_blink_pass_t {
    uint8_t phase = 0;  // 0 next MAX, 1 next MIN, 2 last pass done
    uint8_t cmd = 5;
    uint8_t count = 0;
    // Chooses the command of this pass; true when it is the last of the four.
    bool next();
    void reset();
};
