// Entry points of the modules this program takes from the four-channel tree (emergency tests,
// one-touch sequences, automation, the UDP protocol) that main and the loop call.
#pragma once
#include "udp/udp.h"

int public_emergency_init();
int emergency_db_init();
int emergency_test_plan_db_load();
// One step of the emergency-device query round (the poll route calls it every 100 ms).
void emergency_device_query_timer_route();
void quickRun_gloable_init();
void automation_init();
