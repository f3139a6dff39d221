// Emergency-lighting tests of the lighting model: the parts the MQTT dispatcher calls.
#pragma once
#include <cjson/cJSON.h>

// Emergency commands 91-100 (client, request, message-id text, transport, code); nonzero when handled.
int mqtt_handle_emergency_cmd(int client, cJSON* root, const char* msgid, int type, int cmdType);
