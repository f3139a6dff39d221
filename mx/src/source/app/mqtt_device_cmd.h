// Device command family of the single-bus program: control, configuration, renaming and deletion
// of the devices on the bus, answered to the asking client only; the reads and the bus search of
// the family are run by their own modules (see below).
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of "searchDev", "delDev", "readDev", "writeDev", "getDevParam",
// "setDevParam", "setDevName" (whatever the outcome), else 0.
uint8_t mqtt_handle_device_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               const char* cmd);

// The answer while a bus operation runs: "searchDevRes", "getGroupRes" or "getSceneRes" (by the
// operation) with "searchStatus" 2; used by every family that is refused during a search.
void sendSearchBusData(int ClientFd, const char* msgid);
// 1 while a bus search or a bus read-back runs.
bool mqtt_bus_search_running();
// 1 while a deferred acknowledgement waits for the bus (bits 0 to 6).
bool mqtt_bus_busy();

