// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "emergency/emergency.h"

struct emergency_public_t {
    int unused;
};  // placeholder
namespace {
emergency_public_t emergency_record{};  // placeholder
}
emergency_public_t* const public_emergency = &emergency_record;  // placeholder

int public_emergency_init(emergency_public_t*) { return 0; }  // placeholder

void emergency_db_init() {}  // placeholder

int emergency_test_plan_db_load(emergency_public_t*) { return 0; }  // placeholder
