// UDP multicast service of the four-channel program.
#pragma once
#include <cstdint>

#include "app/login.h"

void multicast_net_ip_init();
// The gateway announcement (main loop, every 10 s).
void send_gateway_infor_timer();
// One step of the radio relay (main loop, every pass).
void frame_udp_rf_handle();
// One datagram to the multicast group on port; type 1 sends it encrypted as a group frame.
void send_frame_mulicast(uint8_t* data, int length, int port, int type);

// Writes a fresh user name (64 bytes) and password (128 bytes) for a generated login.
void make_user_passwd(char* username, char* passwd);
// Publishes a "discoverRes" carrying that login to one client of the built-in broker.
void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login);
// Key A (16 characters) and IV A (16 digits) of the field encryption; 0, or -1 while unset.
int udp_field_key_a(unsigned char key[16], unsigned char iv[16]);
