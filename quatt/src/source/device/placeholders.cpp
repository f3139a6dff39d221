// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device.h"
#include "device/device_config.h"
#include "device/device_search.h"


void device_prepare_manual_fade_time(device_infor_class, uint32_t, uint8_t) {}  // placeholder

// Address recovery from stored serial numbers is not built yet: no recovery is ever judged needed.
int judge_source_recover_addr(uint16_t, uint16_t) { return 0; }  // placeholder

int get_tmp_addr_device_list(uint16_t, uint16_t) { return -1; }  // placeholder

int set_recover_addr_step(uint16_t, uint16_t) { return 1; }  // placeholder

void disply_dulicate_recover_addr() {}  // placeholder

void report_recovery_incomplete(mqtt_search_bus_cmd_t, uint8_t) {}  // placeholder

// Device configuration is not built yet: nothing is written, and the caller is told so.
int device_configure(device_infor_class, device_parame_t, uint32_t) { return -1; }  // placeholder
