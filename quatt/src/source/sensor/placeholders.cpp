// Stand-ins for the sensor event engine and run route, which have not landed yet.
#include "sensor/sensor.h"

int set_sensor_init() { return 1; }  // placeholder

void clc_objcet_route() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder

void SensorRunRoute() {}  // placeholder

void reback_sensor_clc(uint16_t, uint16_t, uint16_t, const char*) {}  // placeholder
