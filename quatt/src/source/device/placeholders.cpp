// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device_poll.h"

void gateway_poll_request_abort() {}  // placeholder

#include "device/device.h"
#include "device/device_search.h"

std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder

int public_duplicate_addr_add(duplicate_addr_t, int, int) { return 0; }  // placeholder

void device_prepare_manual_fade_time(device_infor_class, uint32_t, uint8_t) {}  // placeholder

device_status_bak_t update_device_status(uint32_t, uint8_t*, uint8_t, uint16_t) {  // placeholder
    return device_status_bak_t{};
}
