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

// The address settings of "setGwIpInfor" (MQTT and UDP), in force after the next reboot. Static
// from "ipAddr", "mask" and "defaultGateway" (false, nothing changed, when one is missing or not
// an IPv4 address text, or the network file has no lan interface); DHCP (false when the stored
// DHCP network file cannot be copied).
bool gateway_set_static_address(const cJSON* request);
bool gateway_set_dhcp_address();
// Removes what a cut-short address or zone change left beside its files (start-up).
void gateway_files_sweep();

// The key and IV of the protected fields (also the cipher of uploaded update pieces).
void mqtt_gateway_field_key(unsigned char key[16], unsigned char iv[16]);
