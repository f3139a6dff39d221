// Radio channel list, identify and the board peripheral tests over MQTT (codes 65-68, 71, 73,
// 76-80, 82-83).
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// True for the codes this module answers.
bool mqtt_is_peripheral_cmd(int cmdType);
// Runs one of them (client, request, its "msgId" item or none, message-id text, transport, code).
void mqtt_handle_peripheral_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                int cmdType);
