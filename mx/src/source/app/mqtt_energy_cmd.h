// The energy command family: "getEnergy" reads the stored year, month, day and hour energy of
// devices.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "device/device_types.h"

// 1 when cmd is "getEnergy" (answered), else 0.
uint8_t mqtt_handle_energy_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               const char* cmd);
// One device's entry of a "getEnergyRes": {"devType","channel","address"} and the periods cond asks
// for ("year", "month", "day", "hour"); a "hour" list longer than hour_max (when above 0) gives an
// empty "hourEnergy".
cJSON* energy_reply_entry(const device_infor_class& d, const cJSON* cond, int hour_max);
