// Reports of the single-bus program: what the device side queues on the MQTT report ring, the
// texts the main loop makes of them for every broker and TCP client ("devStatus",
// "alarmCodeReport", "daliGroupReport"), the online changes, and the sender of the deferred
// acknowledgements.
#pragma once
#include <cstdint>
#include <string>

#include "device/device_types.h"

// 0 while start-up has not finished; else queues [type 2][channel 2][address 2][dpid][value]
// (7 + len bytes, high bytes first) and returns the ring's result (1 when queued).
int mqttReportData(device_infor_class device, uint8_t dpid, const uint8_t* value, uint8_t len);

// One report record read from the ring: 1 when a text was published, 0 when the record yields
// no report.
int report_device_status_iot(uint8_t* buffer, uint8_t length);
// The report text of a record without sending it ("" when it yields none); the local time of
// the stamp is passed in.
struct timespec;
std::string report_text_of(const uint8_t* buffer, uint8_t length, const struct timespec& now);

// "onlineStatus" of one device (status nonzero: online) to every broker and TCP client.
void mqtt_report_onoffline(device_infor_class device, uint8_t status);

// Deferred acknowledgements: called by the main loop after each quiet period; a pending command
// is answered on the call after the one that saw it, and only while no frame waits for the MCU.
void mqtt_cmd_status_route();
