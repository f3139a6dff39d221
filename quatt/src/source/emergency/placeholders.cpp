// Stand-ins for emergency functions other modules call; each goes when its module lands.
#include "emergency/emergency.h"

int mqtt_handle_emergency_cmd(int, cJSON*, const char*, int, int) { return 0; }  // placeholder
