// Energy storage of the four-channel program: per-device hour, day, month and year totals.
#pragma once
#include "device/device.h"

// The device's stored totals for the current date (energyWrite = hour value).
device_iot_data_class device_energy_init(device_infor_class device_infor);
void energy_public_db_init();

// 1 when the gateway poll switch is on.
int get_gateway_poll();
// Switch and store the poll and energy-gather switches; 0 on success.
int set_gateway_poll(uint8_t enable);
int set_gateway_energy_gather(uint8_t enable);
// 1 when energy gathering is on.
int get_gateway_energy_gather();
