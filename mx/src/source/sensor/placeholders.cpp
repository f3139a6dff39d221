// Stand-ins for the sensor model until it lands.
#include "sensor/sensor.h"

void sensor_db_init() {}  // placeholder

void sensor_gloable_init() {}  // placeholder

void clc_objcet_route() {}  // placeholder

int set_sensor_init() { return 0; }  // placeholder

void delete_sensor_all(uint16_t, uint16_t, uint16_t, const char*) {}  // placeholder

int sensorMove_is_report_status(uint16_t, uint16_t, uint16_t, uint8_t) { return 1; }  // placeholder

int get_sensor_status(uint16_t, uint16_t, uint16_t, const char*) { return -1; }  // placeholder

void judge_sensor_argv(uint16_t, uint16_t, uint16_t, uint8_t) {}  // placeholder

void SensorRunRoute() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder

void set_sensor_strategy() {}  // placeholder
int reback_sensor_clc(uint16_t, uint16_t, uint16_t, const char*) { return 0; }  // placeholder
