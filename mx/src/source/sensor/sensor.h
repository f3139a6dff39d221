// Sensor model of the single-bus program (start-up loaders and main-loop routes).
#pragma once
#include <cstdint>

void sensor_db_init();
void sensor_gloable_init();
void clc_objcet_route();
int set_sensor_init();
// Removes the sensor of the identity with its strategies (a device deleted by a client).
void delete_sensor_all(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);
// 1 when a movement sensor's "no movement" event may be reported now.
int sensorMove_is_report_status(uint16_t devType, uint16_t channel, uint16_t address, uint8_t dpid);
// The sensor's enable state in the model: 1 on, 0 off, below 0 not held.
int get_sensor_status(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);
// Makes sure the sensor has its argument record (writing default timings to it when not).
void judge_sensor_argv(uint16_t devType, uint16_t channel, uint16_t address, uint8_t instanceNo);
// Sensor engine routes the timer threads drive: the run route once a second, the cache feed on
// every 10 ms pass, the strategy step on every third.
void SensorRunRoute();
void SensorCacheRouteHandl();
void set_sensor_strategy();
// Hands a sensor's lights back to the sensor (blink acknowledgement) after a panel key drove
// them; the sensor's relay flag when it was found, else 0.
int reback_sensor_clc(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);
