// "searchDev" of the single-bus command protocol: lists the registered devices ("exited"),
// starts a bus search ("busDevice") that the main loop then runs, or stops one ("stop").
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// Always takes the command (1).
uint8_t mqtt_search_dev_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                            const char* cmd);
// The reply while a bus job runs: "searchDevRes", "getGroupRes" or "getSceneRes" by the job, with
// "searchStatus" 2.
void sendSearchBusData(int clientFd, const char* msgid);
