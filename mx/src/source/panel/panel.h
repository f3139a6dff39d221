// Panel model of the single-bus program (start-up loader and key LEDs).
#pragma once
#include <cstdint>

void panel_gloable_init();
void control_panel_led(uint8_t status, uint8_t keyNo, uint8_t addr);
// A key event of an input device that came from a client: the panel's identity, the key, the
// data point, a value and the kind of control (1 from a client).
void panel_action_handle(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn, uint8_t keyNo,
                         uint8_t dpid, int value, uint8_t contrlType);
