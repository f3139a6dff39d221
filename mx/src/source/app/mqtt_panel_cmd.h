// Panel commands of the single-bus program: "addPanelObj", "delPanelObj", "readPanel",
// "setPanelArg" and "getPanelArg".
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the five panel commands (then handled), 0 otherwise.
uint8_t mqtt_handle_panel_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, const char* gwSn,
                              const char* cmd);
// Press-timer value sent for a time of the command interface: a tenth, at most 255.
uint8_t panel_press_timer_value(unsigned time);
