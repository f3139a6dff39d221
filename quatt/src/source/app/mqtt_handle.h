// MQTT command dispatcher of the four-channel program and its deferred replies.
#pragma once
#include <cstdint>

// Sends the replies of deferred commands (main loop, every 3 s).
void mqtt_cmd_status_route();

#include "device/device.h"

// Queues one device report (type, channel, address, dpid, value bytes) for the main loop's
// report step. 0 queued or skipped, -1 for an energy value that fails its check.
int mqttReportData(device_infor_class device_infor, uint8_t dpid, uint8_t* dataBuf, uint8_t dataLen);
