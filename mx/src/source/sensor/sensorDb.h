// Sensor database of the single-bus program, "/sensor.db": the row operations the model, the
// engine and the commands call (every value bound), and the start-up loader.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "sensor/sensor.h"

extern sqlite3* sensorSql;

int Sensor_insert_db(sensor_t sensor);
int Sensor_update_db(sensor_t sensor);
int Sensor_delete_db(sensor_t sensor);
int LinkSensor_update_db(link_sensor_t link);
int Sensor_insert_link_db(sensor_t sensor, link_sensor_t link);
int Sensor_delete_link_db(sensor_t sensor, link_sensor_t link);
int insert_sensor_mode_db(sensor_t sensor, sensor_mode_t mode);
int delete_sensor_mode_db(sensor_t sensor);
int SensorDpid_insert_db(sensor_t sensor, sensorDpid_t dpid);
int SensorDpid_delete_db(sensor_t sensor, sensorDpid_t dpid);
int Sensor_insert_output_db(sensor_t sensor, sensorDpid_t dpid, outObj_t obj);
int Sensor_update_output_db(sensor_t sensor, sensorDpid_t dpid, outObj_t obj);
// obj null: every output row of the dpid.
int Sensor_delete_output_db(sensor_t sensor, sensorDpid_t dpid, const outObj_t* obj);
int Sensor_insert_condition_db(sensor_t sensor, sensorDpid_t dpid, runCondition_t condition);
// A light-level condition with address 0xFF stands for every condition of the dpid.
int Sensor_delete_condition_db(sensor_t sensor, sensorDpid_t dpid, runCondition_t condition);
void clear_sensor_db_byGwsn(const char* gwsn);
int getSensorDbStatus(sensor_t sensor);
int insert_sensor_mode_remaintime(sensor_t sensor, int timeValue);
int getSensorRemainTime(sensor_t sensor, int* timeValue);
int get_sensor_trigger_value(sensor_t sensor, int year, uint8_t month, uint8_t day);
void sensor_trigger_update_db(sensor_t sensor, int year, uint8_t month, uint8_t day, unsigned value);

// Parameter rows.
int sensor_insert_argv_sqlitedb(sensor_argv_t argv);
int sensor_update_argv_sqlitedb(sensor_argv_t argv);
int sensor_delete_argv_sqlitedb(sensor_argv_t argv);

// Creates tables 2-11 and loads every stored sensor into the model (part of sensor_gloable_init).
void sensor_device_db_init();
// Loads the parameter rows into the list (part of sensor_gloable_init).
void sensor_argv_db_load();
// Closes the connection (tests that restart the module).
void sensor_db_close_for_test();
