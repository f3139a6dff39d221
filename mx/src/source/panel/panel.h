// Panel model of the single-bus program (start-up loader and key LEDs).
#pragma once
#include <cstdint>

void panel_gloable_init();
void control_panel_led(uint8_t status, uint8_t keyNo, uint8_t addr);
