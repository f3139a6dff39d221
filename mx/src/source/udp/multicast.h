// Multicast sending of the UDP service, as the single-bus program's board code uses it.
#pragma once
#include "udp/udp_multicast.h"
