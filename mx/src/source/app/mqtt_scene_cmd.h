// Scene commands of the single-bus program: "addScene", "delScene", "getScene", "readScene",
// "writeScene" and "setSceneName".
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the six scene commands (then handled), 0 otherwise.
uint8_t mqtt_handle_scene_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              const char* cmd);
