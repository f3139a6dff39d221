// Sensor database of the four-channel program (sensor.db): stored sensor parameters.
#pragma once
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

// 0 when the query was prepared (out->devType stays 0 when no row was found).
int sync_sensor_paramer(sensor_t sensor, sensor_paramer_t* out);
void sensor_insert_argv_sqlitedb(device_infor_class device_infor, device_parame_t device_paramer);
int sensor_delete_argv_sqlitedb(device_infor_class device_infor);
