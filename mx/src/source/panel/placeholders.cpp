// Stand-ins for the panel model until it lands.
#include "panel/panel.h"

void panel_gloable_init() {}  // placeholder

void control_panel_led(uint8_t, uint8_t, uint8_t) {}  // placeholder

void panel_action_handle(uint16_t, uint16_t, uint16_t, const char*, uint8_t, uint8_t, int, uint8_t) {}  // placeholder
