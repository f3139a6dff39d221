// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "sensor/sensor.h"

void sensor_gloable_init() {}  // placeholder

int set_sensor_init() { return 1; }  // placeholder

void clc_objcet_route() {}  // placeholder
