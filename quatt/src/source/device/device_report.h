// Device status reports of the four-channel program: report records turned into the JSON
// reports every client kind receives, the device read and identify commands, the group and
// scene read-backs, the read of a peer gateway's device and copies of a device's reported state.
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "dali/rf.h"
#include "device/device.h"
#include "device/device_search.h"

// Turns one report record into its JSON report and publishes it; 1 handled (also when nothing
// was sent), -1 for a missing or short record or an invalid energy record.
int report_device_status_iot(uint8_t* dataBuf, uint8_t dataLen);
// One step of the group / scene read-back of bus_cmd_t; 1 when finished, else 0.
int get_bus_group();
int get_bus_scene();
// Send the group / scene list to the requesting client; 1.
int get_bus_all_group(mqtt_search_bus_cmd_t bus_cmd);
int get_bus_all_scene(mqtt_search_bus_cmd_t bus_cmd);

// "readDevRes" for one device (formatted JSON, freed by the caller with free()), or null.
char* mqttReadDevice(uint16_t devType, uint16_t addr, uint16_t channel, const char* msgid);
// Queues the identify frames for a device, a local group or a whole channel.
void identifyDevice(device_infor_class device_infor, uint8_t value);

// Exchange record of the UDP device read: flag 0 while waiting, 1 once an answer filled it.
// The flag is shared with the UDP thread: access it through std::atomic_ref<char>, and set it
// last, after the values.
extern device_iot_data_class device_iot_data_udp_g;
// Asks the gateway whose serial is in device_infor.devSn for its device's state (up to ~2 s).
device_iot_data_class get_device_status_byUdp(device_infor_class device_infor);
// Where the UDP service hands a "readDevRes": it fills the record (status, level, colour
// temperature) only when it names the device of the question in flight, and, when the answer
// names its sender (fromSn non-null), only from the gateway asked.
void device_udp_status_answer(const char* fromSn, uint16_t devType, uint8_t instanceNo, uint16_t channel,
                              uint16_t address, const device_iot_data_class& data);
// Copy of the device's reported state; zeros when there is none or the registry is busy.
device_iot_data_class get_device_data_status(device_infor_class device_infor);
device_iot_data_class get_device_data_status_by_instance(device_infor_class device_infor);

// Test seam: the wall clock of "msgId" and "time" and the senders this module calls. A null
// table or entry uses the real one.
struct device_report_ops_t {
    void (*now)(timeval* tv);
    int (*publish)(const char* topic, const char* msg, int msgl, int retain, int qos);
    int (*publish_tls)(const char* topic, const char* msg, uint32_t msgl, uint8_t retain, uint8_t qos);
    int (*tcp_send)(const char* data, int length);
    int (*publish_one)(int client, const char* topic, const char* msg, int msgl);
    int (*rf_cmd)(_rf_frame_t rf_frame, uint8_t* valueBuf, uint8_t len);
    void (*multicast)(const uint8_t* data, int length, int port, int type);
};
void device_report_ops_set(const device_report_ops_t* ops);
