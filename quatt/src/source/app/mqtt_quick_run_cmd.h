// One-click run commands over MQTT (codes 59-64): addOneClickExe, getOneClickExe,
// readOneClickExe, deleteOneClickExe, enableOneClickExe and setOneClickExeName.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Nonzero when the command ended on a refusal.
uint8_t mqtt_handle_quick_run_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                  int cmdType);
