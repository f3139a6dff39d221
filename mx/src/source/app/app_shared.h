// Entry points of the modules this program takes from the four-channel tree (emergency tests,
// one-touch sequences, automation, the UDP protocol) that main and the loop call.
#pragma once
#include "udp/udp.h"

int public_emergency_init();
int emergency_db_init();
int emergency_test_plan_db_load();
void quickRun_gloable_init();
void automation_init();
