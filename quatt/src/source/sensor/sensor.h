// Sensor model of the four-channel program: configured sensors, their event engine and the
// strategy queue that manual controls feed.
#pragma once
#include <cstdint>

#include "device/device.h"

struct sensor_t {
    uint8_t instanceNo;
    uint8_t status;
    uint16_t address;
    uint16_t devType;
    uint16_t channel;
    char gwSn[17];
};

struct sensor_strategy_t {
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    uint16_t brightness;
    uint8_t instanceNo;
    uint8_t strategyType;
    uint16_t targetDevType;
    char gwSn[17];
    sensor_strategy_t* next;
};

// Data-point bits that enabled sensors hold on a device or group (all bits when busy).
uint32_t sensor_output_hold_mask(device_infor_class device_infor);
void add_sensor_output_strategy(device_infor_class target, uint16_t brightness);
void add_sensor_channel_strategy(uint16_t channel, uint16_t brightness);
void add_sensor_group_strategy(uint16_t groupId, uint16_t brightness);
void add_sensor_strategy_data(sensor_strategy_t strategy);
int set_sensor_onoff_by_panel(sensor_t sensor, uint8_t type, uint8_t instanceNo);

void sensor_gloable_init();
// Resets the run state of every sensor; 1.
int set_sensor_init();
// Timer-thread steps: the queued sensor strategies (every tick), one pass of the sensor engine
// over the sensor ring, and the run route (about once a second).
void set_sensor_strategy();
void SensorCacheRouteHandl();
void SensorRunRoute();
// Index of the sensor model's entry for the device, below 0 when it has none.
int get_sensor_status(device_infor_class device_infor);
// One step of the sensor blink acknowledgement (main loop, every second).
void clc_objcet_route();
// Deletes the stored sensor settings of one channel (a device reset); 0, or -1 on failure.
int clear_sensor_channel_data(const char* gwSn, uint16_t channel);
