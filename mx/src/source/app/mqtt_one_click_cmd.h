// One-touch sequence commands of the single-bus program: "addOneClickExe", "getOneClickExe",
// "readOneClickExe", "deleteOneClickExe", "enableOneClickExe" and "setOneClickExeName" over the
// shared one-click model, which stores, lists and switches the sequences (this program never
// steps through them). No bus work, no busy guards.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the six (answered, except a "readOneClickExe" of an unknown id), else 0.
uint8_t mqtt_handle_one_click_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g,
                                  const char* gwSn, const char* cmd);
