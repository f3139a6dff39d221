// Stand-ins for the UDP protocol functions the broker calls; each goes when its module lands.
#include "udp/udp.h"

void make_user_passwd(char*, char*) {}  // placeholder

void send_gateway_infor_to_client(int, mqtt_user_passwd_t) {}  // placeholder

int udp_field_key_a(unsigned char*, unsigned char*) { return -1; }  // placeholder
