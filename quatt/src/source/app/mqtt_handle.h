// MQTT command dispatcher of the four-channel gateway: one JSON request from a broker client is
// looked up by its "cmd" name, run inline or by its domain handler, and answered "<cmd>Res".
#pragma once
#include <vector>
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

// The deferred replies and device reports, which callers reach through this header too.
#include "mqttServer/mqtt_report.h"
#include "ota/ota_core.h"

constexpr int MQTT_CMD_COUNT = 105;  // codes 0..104; 105 = unknown
constexpr int E_ADD_GW_TO_PROJ = 0;
constexpr int E_CMD_GET_VERSION = 49;
constexpr int E_CMD_GET_GATEWAY_ENERGY_GATHER = 104;

// Transport of a request: the plain broker (1883) or the TLS broker (8883).
constexpr int MQTT_TRANSPORT_PLAIN = 0;
constexpr int MQTT_TRANSPORT_TLS = 1;

// Runs one command from client over transport type; returns the control source restored at the end.
int MqttMessageHandle(int client, const char* text, int type);

// Command code of a name (exact, case-sensitive), MQTT_CMD_COUNT when unknown.
int getMqttCmdType(const char* name);
// Name of a code, or nullptr.
const char* mqttCmdName(int code);

// Domain handlers: (client, request, its "msgId" item or none, message-id text, the request's
// "gwSn" text, transport, command code); nonzero when the command ended on a refusal.
uint8_t mqtt_handle_device_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               uint8_t type, int cmdType);
uint8_t mqtt_handle_group_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType);
uint8_t mqtt_handle_scene_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType);
uint8_t mqtt_handle_sensor_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               uint8_t type, int cmdType);
uint8_t mqtt_handle_panel_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType);
uint8_t mqtt_handle_gateway_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                                uint8_t type, int cmdType);
uint8_t mqtt_handle_biorhythm_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, uint8_t type,
                                  int cmdType);

// ---- bounded readers of request items ----

// Heap copy of a string item of at most max_len characters, else nullptr (free with free()).
char* mqtt_dup_json_string_limited(const cJSON* object, const char* key, size_t max_len);
// An update piece under the field encryption (key A): ota_piece_decode's result.
int mqtt_ota_piece_decode(const char* hex, size_t max_hex, size_t max_bytes, std::vector<uint8_t>* out);
// otaUpgrade and otaLocalUpgrade.
void mqtt_handle_ota_cmd(int client, cJSON* root, const char* msgid, int type, int code);
// A whole number 0..maximum; a missing item gives 0 and result 0, or -1 when required.
int mqtt_ota_uint(const cJSON* object, const char* key, uint32_t maximum, uint32_t* out, int required);
// Heap copy of a dotted IPv4 string item of 7 to 15 characters, else nullptr.
char* mqtt_dup_json_ipv4(const cJSON* object, const char* key);

// Encrypted text field: hex (even length, at most 512 digits) of AES-128-CTR under key A, IV A.
// 0 with the plaintext as text in dst, -1 for bad hex or a plaintext that does not fit.
int mqtt_decrypt_hex_to_buffer(const char* hex, char* dst, size_t dst_size, const char* label);

// The address settings of "setGwIpInfor" (MQTT and UDP), in force after the next reboot. Static
// from "ipAddr", "mask" and "defaultGateway": 1 done, 0 when one is missing or not an IPv4
// address text, or a file or the rows could not be written (nothing changed); the UDP form's
// interface file also has "allow-hotplug eth0". DHCP: false when the DHCP interface file or the
// row could not be written (nothing changed). The files and rows are written before the DHCP
// client is switched and the address mode changes.
int gateway_set_static_address(const cJSON* request, bool hotplugLine);
bool gateway_set_dhcp_address();
// Removes what a cut-short address or zone change left beside its files (start-up).
void gateway_files_sweep();
