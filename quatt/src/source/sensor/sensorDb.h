// Sensor database of the four-channel program ("/DALI/sensor.db"): the sensor configuration
// tables, the start-up load of the sensor model with its repair and upgrade steps, the
// statements the sensor operations use, and the stored DALI-2 parameters of the input devices.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "device/device.h"
#include "sensor/sensor.h"

struct sensor_paramer_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint8_t enableFlag;
    int16_t occpyTime, reportTime, downTime, coverage, sensitivity;
    char eventSource;
    uint8_t eventFilter;
    char sn[32];
};

extern sqlite3* sensorSql;

// Opens the file, creates, repairs and upgrades the tables, then loads the sensor model.
void sensor_device_db_init();
// Loads the stored input-device parameters into the device registry.
void sensor_pragamer_db_init();
// 1 when the table has the column.
int sensor_db_column_exists(const char* table, const char* column);

int Sensor_insert_db(sensor_t sensor);
int Sensor_update_db(sensor_t sensor);
int Sensor_delete_db(sensor_t sensor);
int Sensor_insert_link_db(sensor_t sensor, link_sensor_t link);
int Sensor_delete_link_db(sensor_t sensor, link_sensor_t link);
int LinkSensor_update_db(link_sensor_t link);
int getSensorDbStatus(sensor_t sensor);
int clear_sensor_identity_links_db(sensor_t sensor);
int clear_sensor_channel_db(const char* gwsn, uint16_t channel);
int clear_sensor_db_byGwsn(const char* gwsn);
int insert_sensor_mode_db(sensor_t sensor, sensor_mode_t mode);
int delete_sensor_mode_db(sensor_t sensor);
int insert_sensor_mode_remaintime(sensor_t sensor, int seconds);
int getSensorRemainTime(sensor_t sensor, int* out);
int SensorDpid_insert_db(sensor_t sensor, sensorDpid_t node);
int SensorDpid_delete_db(sensor_t sensor, sensorDpid_t node);
int Sensor_insert_output_db(sensor_t sensor, sensorDpid_t node, outObj_t object);
int Sensor_update_output_db(sensor_t sensor, sensorDpid_t node, outObj_t object);
// A null object: every output row of the node.
int Sensor_delete_output_db(sensor_t sensor, sensorDpid_t node, const outObj_t* object);
int Sensor_insert_condition_db(sensor_t sensor, sensorDpid_t node, runCondition_t condition);
int Sensor_delete_condition_db(sensor_t sensor, sensorDpid_t node, runCondition_t condition);
// The stored trigger count of the sensor on that day, 0 without a row.
int get_sensor_trigger_value(sensor_t sensor, int year, uint8_t month, uint8_t day);

// 0 when the query was prepared (out->devType stays 0 when no row was found).
int sync_sensor_paramer(sensor_t sensor, sensor_paramer_t* out);
void sensor_insert_argv_sqlitedb(device_infor_class device_infor, device_parame_t device_paramer);
int sensor_delete_argv_sqlitedb(device_infor_class device_infor);
