// Stand-ins for the sensor engine, run route and strategies, which have not landed yet.
#include "sensor/sensor.h"

uint32_t sensor_output_hold_mask(device_infor_class) { return 0; }  // placeholder

void add_sensor_output_strategy(device_infor_class, uint16_t) {}  // placeholder

void add_sensor_channel_strategy(uint16_t, uint16_t) {}  // placeholder

void add_sensor_group_strategy(uint16_t, uint16_t) {}  // placeholder

void add_sensor_strategy_data(sensor_strategy_t) {}  // placeholder

int set_sensor_init() { return 1; }  // placeholder

void clc_objcet_route() {}  // placeholder

void set_sensor_strategy() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder

void SensorRunRoute() {}  // placeholder
