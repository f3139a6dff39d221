// Sensor model, engine and run route of the four-channel program.
#pragma once
#include <cstdint>

void sensor_gloable_init();
// Resets the run state of every sensor; 1.
int set_sensor_init();
// One step of the sensor blink acknowledgement (main loop, every second).
void clc_objcet_route();
