// UDP multicast service of the four-channel program.
#pragma once
#include <cstdint>

void multicast_net_ip_init();
// The gateway announcement (main loop, every 10 s).
void send_gateway_infor_timer();
// One step of the radio relay (main loop, every pass).
void frame_udp_rf_handle();
// One datagram to the multicast group on port; type 1 sends it encrypted as a group frame.
void send_frame_mulicast(uint8_t* data, int length, int port, int type);
