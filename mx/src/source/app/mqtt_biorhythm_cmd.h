// Circadian schedule commands of the single-bus program: "addBiorhythm", "deleteBiorhythm",
// "updateBiorhythm", "getBiorhythm", "writeBiorhythm" and "writeBiorhythmNode", each in the
// schedule form ("id" text: the set of targets carrying it) or the device form ("deviceObj").
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the six commands (then handled and answered), 0 otherwise.
uint8_t mqtt_handle_biorhythm_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* cmd);
// The same in the shape of the command chain (the family takes no gateway serial number).
uint8_t mqtt_biorhythm_family(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              const char* cmd);
// Stores the schedule form of an add or update; 1 when at least one target node was stored.
uint8_t mqtt_save_biorhythm_v1349(cJSON* root, uint8_t replaceOld);
void mqtt_send_biorhythm_ack(int ClientFd, const char* cmd, const cJSON* msgIdJson, const cJSON* idJson, bool ack);
// Time of day of a schedule node ("hh:mm", or four hexadecimal digits of hour * 256 + minute).
void biorhythm_parse_node_time(const char* text, uint8_t* hour, uint8_t* minute);
