// Group commands of the single-bus program: "addGroup", "delGroup", "getGroup", "readGroup",
// "writeGroup" and "setGroupName", and the two JSON views of the group model.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "device/device_search.h"  // GROUP_BUS, the read-back job of bus_cmd_t

// 1 when cmd is one of the six group commands (then handled), 0 otherwise.
uint8_t mqtt_handle_group_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              const char* cmd);
// "getGroupRes" list and "readGroupRes" detail; the caller frees the text with cJSON_free.
char* getGroupDeviceList(const char* msgid);
char* readGroupDevice(uint16_t channel, int groupId, const char* msgid);
