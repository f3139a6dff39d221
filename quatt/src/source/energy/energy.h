// Energy storage and the gateway poll switches.
#pragma once

// 1 when the gateway poll switch is on.
int get_gateway_poll();
