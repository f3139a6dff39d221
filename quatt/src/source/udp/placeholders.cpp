// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "udp/udp.h"

void multicast_net_ip_init() {}  // placeholder

void send_gateway_infor_timer() {}  // placeholder

void frame_udp_rf_handle() {}  // placeholder

void send_frame_mulicast(uint8_t*, int, int, int) {}  // placeholder

void make_user_passwd(char*, char*) {}  // placeholder

void send_gateway_infor_to_client(int, mqtt_user_passwd_t) {}  // placeholder

int udp_field_key_a(unsigned char*, unsigned char*) { return -1; }  // placeholder
