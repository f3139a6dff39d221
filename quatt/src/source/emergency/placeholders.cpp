// Stand-ins for emergency-model functions whose owner has not landed them yet.
#include "emergency/emergency.h"

public_emergency_t public_emergency;  // placeholder

dali_emergency_device_t* dali_emergency_online_device_find_locked(public_emergency_t*, uint8_t,
                                                                  uint8_t) {  // placeholder
    return nullptr;
}
