// Stand-ins for the bus search and the start-up bus reads until they land.
#include "device/device.h"
#include "device/device_search.h"

mqtt_search_bus_cmd_t bus_cmd_t;           // placeholder
std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder

void dali2_device_sync_init() {}  // placeholder

void clear_all_duplicat_device() {}  // placeholder

int get_all_bus_device() { return 1; }  // placeholder

int get_bus_group() { return 1; }  // placeholder

int get_bus_scene() { return 1; }  // placeholder
