// Stand-ins for the sensor engine until it lands.
#include "sensor/sensor.h"

void clc_objcet_route() {}  // placeholder

int set_sensor_init() { return 0; }  // placeholder

int sensorMove_is_report_status(uint16_t, uint16_t, uint16_t, uint8_t) { return 1; }  // placeholder

void sensor_runStatusInit() {}  // placeholder

void SensorRunRoute() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder
