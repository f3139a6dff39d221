// Database export and import and log download over MQTT (codes 88-90): the replies hand out the
// HTTP server's URLs, each with a new single-use token.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

constexpr int E_CMD_EXPORT_GATEWAY_DATA = 88;
constexpr int E_CMD_IMPORT_GATEWAY_DATA = 89;
constexpr int E_CMD_DOWN_GATEWAY_LOG = 90;

// Letters, digits and "-._~" stay, every other byte becomes "%XX"; at most size - 1 characters.
void mqtt_url_encode_path_segment(const char* text, char* out, size_t size);

// exportGatewayData (88), importGatewayData (89), downGatewayLog (90).
void mqtt_handle_export_cmd(int ClientFd, const cJSON* msgIdJson, const char* msgid, uint8_t type, int cmdType);
