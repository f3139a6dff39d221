// Sensor model of the single-bus program (start-up loaders and main-loop routes).
#pragma once

void sensor_db_init();
void sensor_gloable_init();
void clc_objcet_route();
int set_sensor_init();
