// Multicast sending of the UDP service, as the single-bus program's board code uses it.
#pragma once
#include <cstdint>

// One datagram to the multicast group at port; type 1 sends it as an encrypted group frame.
void send_frame_mulicast(const uint8_t* data, int length, int port, uint8_t type);
