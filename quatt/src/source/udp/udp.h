// UDP multicast service of the four-channel program: its profile for the shared protocol module
// (udp/udp_multicast.h), the key settings, the cloud-broker settings the protocol may fill and
// the discovery reply to broker clients.
#pragma once
#include <cstdint>

#include "app/login.h"
#include "udp/udp_multicast.h"

// Cloud-broker settings: filled by discovery and by setGwIpInfor, read by getGwIpInfor. Memory
// only, never logged.
struct mqtt_client_public_t {
    uint8_t flag;  // 1 once set
    char username[64];
    char passwd[64];
    char serverAddr[128];
    char pushTopic[128];
    char clientId[128];
    int handle;
    char port[10];
};
extern mqtt_client_public_t mqtt_client_public;

// Reads the key settings (/DALI/udpKeys.json: "keyA", "ivA", "keyB", "ivB", "moduleKey", each 16
// characters; the IVs digits) over the build's defaults and hands the profile to the protocol
// module. Start-up, before anything sends.
void udp_program_init();
// The profile udp_program_init hands on: the key settings and this program's handlers of the
// management commands and gateway-to-gateway frames (fuzz targets take its handlers).
udp_program_t quatt_udp_program();

// One step of the radio relay (main loop, every pass): nothing fills its ring, so nothing to do.
void frame_udp_rf_handle();
// Publishes a "discoverRes" carrying that login to one client of the built-in broker.
void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login);
