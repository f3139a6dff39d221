// Key and status LED of the single-bus program.
#pragma once
#include <cstdint>

void key_led_init();
// One step of the start-up LED sequence; 1 when it has finished.
int entry_system_led();
void contrl_led_status(uint8_t on);
