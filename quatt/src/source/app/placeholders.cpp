// Stand-ins for the MQTT domain handlers of later modules: each takes the command and sends
// nothing until it is built.
#include "app/mqtt_handle.h"

uint8_t mqtt_handle_biorhythm_cmd(int, cJSON*, cJSON*, const char*, uint8_t, int) { return 0; }  // placeholder
