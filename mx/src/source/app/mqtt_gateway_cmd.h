// Gateway settings commands of the single-bus program: versions, name, clock and time zone,
// network addressing with the cloud broker's connection data, and the poll and energy-gathering
// switches. Files go through the path root and commands through the command runner.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

// 1 when cmd is a gateway command run here (answered), else 0; "otaUpgrade" and
// "otaLocalUpgrade" are handed to the update module.
uint8_t mqtt_handle_gateway_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                                const char* cmd);

// The network file with the lan interface's proto, ipaddr and netmask options set for a fixed
// address (missing address or mask options are added after the proto line); false, and out
// untouched, when the file has no lan interface section.
bool gateway_network_static_text(const std::string& in, const char* ip, const char* mask, std::string* out);

// The key and IV of the protected fields (also the cipher of uploaded update pieces).
void mqtt_gateway_field_key(unsigned char key[16], unsigned char iv[16]);
