// Stand-ins for the modules shared with the four-channel tree until this program builds them.
#include "app/app_shared.h"
#include "app/mqtt_device_cmd.h"

void automation_init() {}  // placeholder

void netip_udp_init() {}  // placeholder

void multicast_net_ip_init() {}  // placeholder

void send_gateway_infor_timer() {}  // placeholder

