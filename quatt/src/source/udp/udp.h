// UDP multicast service of the four-channel program.
#pragma once
#include <cstdint>

void multicast_net_ip_init();
// The gateway announcement (main loop, every 10 s).
void send_gateway_infor_timer();
// One step of the radio relay (main loop, every pass).
void frame_udp_rf_handle();
