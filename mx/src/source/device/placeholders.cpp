// Stand-ins for the single-bus registry and bus search until they land.
#include "device/device.h"
#include "device/device_search.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"

mqtt_search_bus_cmd_t bus_cmd_t;           // placeholder
std::atomic<uint8_t> mqttSearchBusFlag{0};  // placeholder

// placeholder: of the registry start-up only the rings and the MCU link, so the program talks to
// its MCU.
void device_gloable_init() {
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    dali_gloable_init();
}

void dali2_device_sync_init() {}  // placeholder

void device_list_show(int, const char*) {}  // placeholder

void clear_all_duplicat_device() {}  // placeholder

int get_all_bus_device() { return 1; }  // placeholder

int get_bus_group() { return 1; }  // placeholder

int get_bus_scene() { return 1; }  // placeholder
