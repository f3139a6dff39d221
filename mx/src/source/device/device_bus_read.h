// Reads of the single-bus program's gear and set-up of its DALI-2 input devices: four stepped
// walks over the registry (online check, status, actual level, parameters of new lamps), the
// start-up bus sequence, the event set-up of the input devices, and the walks that read every
// lamp's DALI group and scene membership before a group or scene list is answered.
//
// A walk keeps its place as the identity of the record it last finished, found again on the next
// call; a record removed in between makes the walk start over rather than follow a freed link.
#pragma once
#include <atomic>
#include <cstdint>

#include "device/device_search.h"

uint8_t device_onoff_init();
uint8_t device_status_init();
int get_all_gear_cur_status_init();
uint8_t device_parameter_init(uint8_t flag);  // 0xFF resets the walk

void dali2_device_paramer_sync();
void dali2_device_sync_init();
void device_startup_bus_sequence();
// True while the start-up sequence reads the bus.
extern std::atomic<bool> device_startup_reads_running;

// 0 still walking (or the registry lock was busy), 1 finished and answered.
int get_bus_all_group(const mqtt_search_bus_cmd_t& bus_cmd);
int get_bus_all_scene(const mqtt_search_bus_cmd_t& bus_cmd);

// The frames of the walks, built for a record (tests compare them byte for byte).
int build_status_query(uint8_t addr, uint8_t* out);                         // 14 bytes
int build_level_query(uint16_t type, uint8_t addr, uint8_t* out);           // 17 bytes, 0 for no gear type
int build_parameter_batch(uint16_t type, uint8_t addr, uint8_t* out, int size);  // 0 for no gear type
int build_group_query(uint8_t addr, uint8_t* out);                          // 20 bytes

void device_bus_read_reset_for_test();
