// Stand-ins for the modules shared with the four-channel tree until this program builds them.
#include "app/app_shared.h"
#include "app/mqtt_device_cmd.h"

int public_emergency_init() { return 0; }  // placeholder

int emergency_db_init() { return 0; }  // placeholder

int emergency_test_plan_db_load() { return 0; }  // placeholder

void emergency_device_query_timer_route() {}  // placeholder


