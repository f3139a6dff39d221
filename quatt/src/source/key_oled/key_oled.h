// Front-panel display and keys of the four-bus gateway.
#pragma once
#include <cstdint>

int oled_init();
void key_oled_init();
