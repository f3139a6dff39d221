// Stand-ins for the sensor model until it lands.
#include "sensor/sensor.h"

void sensor_db_init() {}  // placeholder

void sensor_gloable_init() {}  // placeholder

void clc_objcet_route() {}  // placeholder

int set_sensor_init() { return 0; }  // placeholder
