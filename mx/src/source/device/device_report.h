// Read-back publication, device reads and the small record helpers of the single-bus registry:
// the read-back step that asks a lamp for its real state after a group, scene, broadcast or
// step control and publishes it, the "readDevRes" text of one record, the registry dump, and
// identify, membership clearing, automation bindings, instance numbers and the status read of
// another gateway's device.
#pragma once
#include <cstdint>

#include "device/device_types.h"

// One read-back step (the 20 ms timer thread, every 600 ms): 0 nothing to do or the list was
// busy, 1 a step was done, -1 the bus is busy (no entry is lost).
int get_device_data_bus();
// "readDevRes" for one record (the caller sends and frees it with cJSON_free), null when no
// record matches type, channel and address.
char* mqttReadDevice(uint16_t devType, uint16_t addr, uint16_t channel, const char* msgid);
// The "devStatus" text of one read-back entry (the caller frees it with cJSON_free).
char* device_status_report_text(const iot_device_t& e);

// Identify frames: whole bus (0xFFFF), a DALI group (0x0401, mDevAddr 0..15), a gear on a wired
// channel, an input device.
void identifyDevice(device_infor_class device_infor);
// type 1 clears the stored group mask, 2 the scene mask; 1 when a record matched, else 0.
int clear_device_group_scene(device_infor_class device_infor, uint8_t type);
void set_device_beyond_automate(device_infor_class device_infor, bind_automate_t bind_automate);
void deleteDeviceBeyondGroup(device_infor_class device_infor, uint16_t groupId);
// The record's instance number, 0 without a record, -1 without a registry.
int getDevcieInstanceType(device_infor_class device_infor);

// Status of a device another gateway owns, read over UDP; flag 1 when its answer came. One
// question runs at a time; an answer counts only when it comes from the gateway asked and names
// the device asked about.
device_iot_data_class get_device_status_byUdp(device_infor_class device_infor);
// Where the UDP service hands a "readDevRes" answer (owner serial, or null when the answer does
// not name it; device; its state).
void device_udp_status_answer(const char* fromSn, uint16_t devType, uint16_t channel, uint16_t address,
                              const device_iot_data_class& data);
// Test seam: how long the status read waits (steps of 10 ms; default 200).
void device_udp_status_set_wait_steps(int steps);
