// Stand-ins for sensor operations whose module has not landed yet.
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

uint32_t sensor_output_hold_mask(device_infor_class) { return 0; }  // placeholder

void add_sensor_output_strategy(device_infor_class, uint16_t) {}  // placeholder

void add_sensor_channel_strategy(uint16_t, uint16_t) {}  // placeholder

void add_sensor_group_strategy(uint16_t, uint16_t) {}  // placeholder

void add_sensor_strategy_data(sensor_strategy_t) {}  // placeholder

int set_sensor_onoff_by_panel(sensor_t, uint8_t, uint8_t) { return 0; }  // placeholder

int sync_sensor_paramer(sensor_t, sensor_paramer_t*) { return 0; }  // placeholder

void sensor_insert_argv_sqlitedb(device_infor_class, device_parame_t) {}  // placeholder

int sensor_delete_argv_sqlitedb(device_infor_class) { return 0; }  // placeholder

void sensor_gloable_init() {}  // placeholder

int set_sensor_init() { return 1; }  // placeholder

void clc_objcet_route() {}  // placeholder

void set_sensor_strategy() {}  // placeholder

void SensorCacheRouteHandl() {}  // placeholder

void SensorRunRoute() {}  // placeholder

int get_sensor_status(device_infor_class) { return -1; }  // placeholder

int clear_sensor_channel_data(const char*, uint16_t) { return 0; }  // placeholder: no sensor settings are stored yet
