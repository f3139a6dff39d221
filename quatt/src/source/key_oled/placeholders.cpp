// Stand-ins for key and LED operations whose module has not landed yet.
#include "key_oled/key_led.h"

void contrl_led_status(uint8_t) {}  // placeholder
