// Single key and status LED of the one-bus board.
#pragma once
#include <cstdint>

void contrl_led_status(uint8_t value);
