// Emergency lighting: model, groups, test plans and their database.
#pragma once
#include <cstdint>

struct emergency_public_t;
extern emergency_public_t* const public_emergency;

int public_emergency_init(emergency_public_t* emg);
void emergency_db_init();
int emergency_test_plan_db_load(emergency_public_t* emg);
