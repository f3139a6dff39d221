// Sensor rules both programs evaluate alike: the time window of a run condition, the MAX/MIN
// step of the blink acknowledgement, and how the sensor replies write a type and a time value.
#pragma once
#include <cstdint>
#include <string>

// Local time as hour x 256 + minute.
int sensor_local_hhmm();

// A window is start << 16 | end, both hour x 256 + minute, bounds included; a window whose
// start lies after its end never matches.
bool sensor_window_contains(uint32_t window, int hhmm);
// True when one of the first count windows contains hhmm (count capped at max).
bool sensor_windows_contain(const uint32_t* windows, int count, int max, int hhmm);

// A sensor's type as the replies write it: "%04X", with the instance as "%02X" after it when
// the instance is not 0.
std::string sensor_type_text(uint16_t devType, uint8_t instance);
// A time condition's value as the replies write it: for dpid 1 seconds of the day as
// "HH:MM:SS", else a window as "HH:MM-HH:MM".
std::string sensor_time_value_text(uint8_t dpid, uint32_t value);

// The blink pass: RECALL MAX LEVEL, RECALL MIN LEVEL, MAX, MIN, then the list is done.
struct sensor_blink_pass_t {
    uint8_t phase = 0;  // 0 next MAX, 1 next MIN, 2 last pass done
    uint8_t cmd = 5;
    uint8_t count = 0;
    // Chooses the command of this pass; true when it is the last of the four.
    bool next();
    void reset();
};
