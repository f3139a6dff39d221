// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_search.h"

mqtt_search_bus_cmd_t bus_cmd_t{};  // placeholder
std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder

int get_all_bus_device() { return 0; }  // placeholder

void get_device_data_from_bus() {}  // placeholder

void dali2_device_paramer_init() {}  // placeholder

void gateway_poll_request_abort() {}  // placeholder

int public_duplicate_addr_add(duplicate_addr_t, int, int) { return 0; }  // placeholder

void device_prepare_manual_fade_time(device_infor_class, uint32_t, uint8_t) {}  // placeholder
