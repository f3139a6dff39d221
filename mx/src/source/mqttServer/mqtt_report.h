// Report records of the single-bus program: what the device side queues on the MQTT report ring
// for the main loop to publish as "devStatus".
#pragma once
#include <cstdint>

#include "device/device_types.h"

// 0 while start-up has not finished; else queues [type 2][channel 2][address 2][dpid][value]
// (7 + len bytes, high bytes first) and returns the ring's result (1 when queued).
int mqttReportData(device_infor_class device, uint8_t dpid, const uint8_t* value, uint8_t len);

// One "onlineStatus" report of a device that went offline (status 0) or online (1) to every
// subscriber.
void mqtt_report_onoffline(device_infor_class device, uint8_t status);
