// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "device/device_search.h"
#include "device/device_report.h"
#include "device/device_poll.h"
#include "device/device.h"

mqtt_search_bus_cmd_t bus_cmd_t{};  // placeholder
std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder

int get_all_bus_device() { return 0; }  // placeholder

int report_device_status_iot(uint8_t*, uint8_t) { return 1; }  // placeholder

int get_bus_group() { return 0; }  // placeholder

int get_bus_scene() { return 0; }  // placeholder

void get_device_data_from_bus() {}  // placeholder

void dali2_device_paramer_init() {}  // placeholder

void device_gloable_init() {}  // placeholder

int device_channel_gear_grew(uint16_t) { return 0; }  // placeholder

void gateway_poll_request_abort() {}  // placeholder
