// Stand-ins for device-tree functions whose owners have not landed them yet.
#include "device/device.h"
#include "device/device_config.h"
#include "device/device_search.h"

// Address recovery from stored serial numbers is not built yet: no recovery is ever judged needed.
int judge_source_recover_addr(uint16_t, uint16_t) { return 0; }  // placeholder

int get_tmp_addr_device_list(uint16_t, uint16_t) { return -1; }  // placeholder

int set_recover_addr_step(uint16_t, uint16_t) { return 1; }  // placeholder

void disply_dulicate_recover_addr() {}  // placeholder

void report_recovery_incomplete(mqtt_search_bus_cmd_t, uint8_t) {}  // placeholder
