// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "key_oled/key_oled.h"
#include "key_oled/key_led.h"

int oled_init() { return 0; }  // placeholder

void key_oled_init() {}  // placeholder

void key_led_init() {}  // placeholder

int entry_system_led() { return 1; }  // placeholder

void contrl_led_status(uint8_t) {}  // placeholder
