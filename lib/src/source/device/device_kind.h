// The classes of device type code both programs sort their registry by: control gear 0x0100 to
// 0x0106, the motion (0x0201) and light (0x0202) sensors, the rotary panel 0x0300 and the
// push-button panels 0x0301, 0x0302, 0x0304, 0x0306 and 0x0308.
#pragma once
#include <cstdint>

inline bool is_gear_type(uint16_t t) { return t >= 0x0100 && t <= 0x0106; }
// Push-button panels: one instance per button.
inline bool is_button_panel_type(uint16_t t) {
    return t == 0x0301 || t == 0x0302 || t == 0x0304 || t == 0x0306 || t == 0x0308;
}
// Panels: the rotary panel and the push-button panels.
inline bool is_panel_type(uint16_t t) { return t == 0x0300 || is_button_panel_type(t); }
inline bool is_sensor_type(uint16_t t) { return t == 0x0201 || t == 0x0202; }
// Input devices: the two sensors and the panels (the ones with a stored serial number).
inline bool is_input_type(uint16_t t) { return is_sensor_type(t) || is_panel_type(t); }
