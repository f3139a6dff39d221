// UDP multicast discovery and management of the four-channel gateway: the parts the broker uses.
#pragma once
#include "app/login.h"

// Writes a fresh user name (64 bytes) and password (128 bytes) for a generated login.
void make_user_passwd(char* username, char* passwd);
// Publishes a "discoverRes" carrying that login to one client of the built-in broker.
void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login);
// Key A (16 characters) and IV A (16 digits) of the field encryption; 0, or -1 while unset.
int udp_field_key_a(unsigned char key[16], unsigned char iv[16]);
