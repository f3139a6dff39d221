// The classes of device type code both programs sort their registry by: control gear 0x0100 to
// 0x0106, the rotary panel 0x0300 and the push-button panels 0x0301, 0x0302, 0x0304, 0x0306 and
// 0x0308.
#pragma once
#include <cstdint>

inline bool is_gear_type(uint16_t t) { return t >= 0x0100 && t <= 0x0106; }
// Push-button panels: one instance per button.
inline bool is_button_panel_type(uint16_t t) {
    return t == 0x0301 || t == 0x0302 || t == 0x0304 || t == 0x0306 || t == 0x0308;
}
// Panels: the rotary panel and the push-button panels.
inline bool is_panel_type(uint16_t t) { return t == 0x0300 || is_button_panel_type(t); }
