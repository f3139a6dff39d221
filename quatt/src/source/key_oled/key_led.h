// Single key and status LED of the one-bus board.
#pragma once
#include <cstdint>

void contrl_led_status(uint8_t value);
void key_led_init();
// The start-up blink, one call per 100 ms; 1 when it has finished.
int entry_system_led();
