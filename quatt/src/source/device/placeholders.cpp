// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_search.h"

void gateway_poll_request_abort() {}  // placeholder

void public_bus_device_init() {}  // placeholder

std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder
