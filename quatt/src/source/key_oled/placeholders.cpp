// Stand-ins for key, LED and display operations whose module has not landed yet.
#include "key_oled/key_oled.h"

int oled_init() { return 0; }  // placeholder

void key_oled_init() {}  // placeholder
