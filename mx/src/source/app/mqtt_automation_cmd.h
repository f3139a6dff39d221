// Automation commands of the single-bus program: "createAutomation", "delAutomateById",
// "setAutomateName", "setAutomate", "getAutomate" and "readAutomate" over the shared automation
// model. No bus work, no busy guards.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the six (answered), else 0.
uint8_t mqtt_handle_automation_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g,
                                   const char* gwSn, const char* cmd);
