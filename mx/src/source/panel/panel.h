// Panel model of the single-bus program (start-up loader and key LEDs).
#pragma once
#include <cstdint>

void panel_gloable_init();
void control_panel_led(uint8_t status, uint8_t keyNo, uint8_t addr);
// Makes sure the panel has its key-timing record (writing default timings to it when not).
void judge_panel_argv(uint16_t devType, uint16_t channel, uint16_t address);
