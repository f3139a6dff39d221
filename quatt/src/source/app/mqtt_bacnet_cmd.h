// BACnet settings over MQTT (codes 84-86): the instance base and the visibility mask; and the
// point-list export (87), whose URL carries a new single-use token of the HTTP server.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

constexpr int E_CMD_BACNET_CONFIGURE = 84;
constexpr int E_CMD_GET_BACNET_CONFIGURE = 85;
constexpr int E_CMD_GET_BACNET_BASE_ADDR = 86;
constexpr int E_CMD_EXPORT_BACNET_DATA = 87;

// bacnetConfigure (84), getBacnetConfigure (85), getBacnetBaseAddr (86), exportBacnetData (87).
void mqtt_handle_bacnet_cmd(int ClientFd, const cJSON* root, const cJSON* msgIdJson, const char* msgid, uint8_t type,
                            int cmdType);
