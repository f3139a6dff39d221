// Device report records of the MQTT side, queued on the report ring for the main loop.
#pragma once
#include <cstdint>

struct device_infor_class;

// Queues [type, channel, address, dpid, value bytes] on the report ring; 0 (-1 for a refused
// energy value). Nothing is queued before start-up has finished or while a bus search runs.
int mqttReportData(device_infor_class device_infor, uint8_t dpid, const uint8_t* dataBuf, uint8_t dataLen);
