// Emergency lighting of the four-channel gateway: the shared model (units, groups, test plans
// and their database) and the shared commands and DT1 query round, with this program's frames.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "emergency/emergency_cmd.h"
#include "emergency/emergency_model.h"

// Start-up: the model's database and frame path for this program, then the database itself.
void emergency_db_init_quatt();

// One step of the DT1 query round (poll route, every 100 ms).
void emergency_device_query_timer_route();

// Emergency commands 91-100 of the MQTT dispatcher (client, request, message-id text,
// transport, code); 0 success, negative failure, -1 without reply for another code.
int mqtt_handle_emergency_cmd(int client, cJSON* root, const char* msgid, int type, int cmdType);
