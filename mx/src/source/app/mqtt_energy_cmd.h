// The energy command family: "getEnergy" reads the stored year, month, day and hour energy of
// devices.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is "getEnergy" (answered), else 0.
uint8_t mqtt_handle_energy_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               const char* cmd);
