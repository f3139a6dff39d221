// Device status reports of the four-channel program and the group and scene read-backs.
#pragma once
#include <cstdint>

// Turns one report record into its JSON report and publishes it; 1 handled, -1 bad record.
int report_device_status_iot(uint8_t* dataBuf, uint8_t dataLen);
// One step of the group / scene read-back; 1 when finished, else 0.
int get_bus_group();
int get_bus_scene();
