// Stand-ins for functions of this directory's modules that start-up, the main loop and the
// MCU frame dispatcher call; each goes when its module lands.
#include "emergency/emergency.h"

namespace {
public_emergency_t emergency_record;  // placeholder
}
public_emergency_t* const public_emergency = &emergency_record;  // placeholder

int public_emergency_init(public_emergency_t*) { return 0; }  // placeholder

void emergency_db_init() {}  // placeholder

void emergency_device_query_timer_route() {}  // placeholder

int emergency_test_plan_db_load(public_emergency_t*) { return 0; }  // placeholder

dali_emergency_device_t* dali_emergency_online_device_find_locked(public_emergency_t*, uint8_t,
                                                                  uint8_t) {  // placeholder
    return nullptr;
}

void dali_emergency_online_device_add(public_emergency_t*, uint8_t, uint8_t) {}  // placeholder

int mqtt_handle_emergency_cmd(int, cJSON*, const char*, int, int) { return 0; }  // placeholder
