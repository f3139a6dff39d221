// Automation and energy commands over MQTT (codes 36-41 and 48; the one-click codes 59-64 are
// routed here too and handed to mqtt_handle_quick_run_cmd).
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Nonzero when the command ended on a refusal.
uint8_t mqtt_handle_automation_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                   int cmdType);
