// Stand-ins for key, LED and display operations whose module has not landed yet.
#include "key_oled/key_led.h"
#include "key_oled/key_oled.h"

void contrl_led_status(uint8_t) {}  // placeholder

void key_led_init() {}  // placeholder

int entry_system_led() { return 1; }  // placeholder

int oled_init() { return 0; }  // placeholder

void key_oled_init() {}  // placeholder
