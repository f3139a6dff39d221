// Stand-ins for the sensor engine until it lands.
#include "sensor/sensor.h"

void clc_objcet_route() {}  // placeholder

void SensorRunRoute() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder

int reback_sensor_clc(sensor_t) { return 0; }  // placeholder
