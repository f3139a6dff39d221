// MQTT command dispatcher of the four-channel program and its deferred replies.
#pragma once
#include <cstdint>

// Sends the replies of deferred commands (main loop, every 3 s).
void mqtt_cmd_status_route();
