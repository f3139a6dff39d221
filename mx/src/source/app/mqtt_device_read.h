// The device reads of the command protocol: "readDev" (stored state of devices) and
// "getDevParam" (stored parameters at once, or a bus read the 10 ms timer thread runs and
// answers later).
#pragma once
#include <cstdint>

#include "app/mqtt_handle.h"

// Takes "readDev" and "getDevParam"; 0 for any other name.
uint8_t mqtt_handle_device_read_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                                    const char* cmd);
// One pass of the 10 ms timer thread: takes a bus-read request off the device-bus ring and
// runs it, about every 110 ms, until the lamp's "getDevParamRes" (or the failure reply after
// 300 tries) goes to the client that asked.
void device_param_request_route();
// 1 while a bus-read request is in hand (taken off the ring and not yet answered).
int device_param_request_busy();
