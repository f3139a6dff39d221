// Sensor commands of the single-bus program: "addSensorObj", "delSensorObj", "delSensorCondition",
// "readSensor", "delSensor", "setSensorOnOff", "getSensorOnOff", "viewSensorPercent",
// "setSensorArgv" and "getSensorArgv".
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

// 1 when cmd is one of the ten sensor commands (then handled), 0 otherwise.
uint8_t mqtt_handle_sensor_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               const char* cmd);
