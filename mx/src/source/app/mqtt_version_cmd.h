// "getVersion" of the gateway family: the program's and the MCU firmware's versions.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is "getVersion" (answered), else 0: the other gateway commands are not run here.
uint8_t mqtt_handle_version_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                                const char* cmd);
