// Device registry of the single-bus program: one record per DALI device on the bus (control
// gear and DALI-2 input devices) in a circular list under one plain mutex, the bus summary with
// the address maps, the read-back list, and the start-up that rebuilds the records from the
// parameter database and brings up the MCU link.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "device/device_types.h"

enum device_source_state_e : uint8_t { FROM_DATEBASE = 0, FROM_BUS_DALI = 1, FROM_NEW_INSERT = 2 };

struct list_device_head {
    list_device_head* next;
    list_device_head* prev;
};

struct public_device_t {
    // First state byte.
    uint8_t onoffline : 1;
    uint8_t gearInitFlag : 1;
    uint8_t paramerInit : 1;
    uint8_t sceneInitFlag : 1;
    uint8_t groupInitFlag : 1;
    uint8_t cheakFlag : 1;
    uint8_t updateFlag : 1;
    uint8_t alarmInfoFlag : 1;
    // Second state byte.
    uint8_t reportFlag : 1;
    uint8_t routeStatusFlag : 1;
    uint8_t updateParamerFlag : 1;
    uint8_t updatCCTStepFlag : 1;
    uint8_t onBusGroupSceneFlag : 1;
    uint8_t daliGrpAndSceneFlag : 1;
    uint8_t : 2;
    uint8_t energyFlag;
    uint8_t deviceOnoffCount;
    uint8_t reportHeartCount;
    device_source_state_e _dev_source_state_;
    device_infor_class mDeviceInfor;
    device_data_class mDeviceData;
    device_iot_data_class mDeviceIotData;
    device_paramer_t device_paramer;
    beyond_group_t* beyond_group;
    bind_automate_t* bind_automate;
    list_device_head node_device;
    time_t onSince;  // when the lamp was last switched on (energy estimate), 0 while off
    float meteredPower;      // last active power the lamp measured (W), -1 none in this bus read; the rating stays
    uint16_t knobValue;      // last knob position of a rotary input + 1, 0 none yet
    uint64_t energyStampMs;  // monotonic time of the poll's last energy estimate, 0 none yet
};

// The record of a list link.
inline public_device_t* device_of(list_device_head* n) {
    return reinterpret_cast<public_device_t*>(reinterpret_cast<char*>(n) - offsetof(public_device_t, node_device));
}

struct public_device_mutex_t {
    public_device_t* public_device;  // head record
    std::mutex device_mutex;
};
extern public_device_mutex_t public_device_mutex;

struct device_t {
    uint32_t gearAddrH, gearAddrL;
    uint32_t deviceAddrH, deviceAddrL;
    uint8_t gearSum, gearSumOld, deviceNum;
    uint16_t allNumber;
    uint8_t grpInitBuf[16];
    public_device_mutex_t* public_device_mutex;
};
extern device_t device_public;

struct public_get_device_t {
    std::mutex mutex;
    iot_device_t* rDeviceData;
};
extern public_get_device_t public_get_device;

extern std::atomic<uint8_t> read_device_init_flag;
extern std::atomic<uint8_t> gloable_device_init_finish;

// Lock of the list, its records and the summary.
void device_lock_entry();
int device_trylock_entry();  // 0 when taken
void device_unlock_entry();

// 1 refreshed, 0 created, -1 registry not set up or out of memory.
int insert_device_db(device_infor_class deviceInfor, device_paramer_t device_paramer, device_data_class device_data,
                     uint16_t cmdFlag);
// Start-up rebuild of one stored row (no lock; before other threads run); null when out of memory.
public_device_t* device_paramer_database_init(device_infor_class deviceInfor, device_paramer_t device_paramer);
// Removes the record of the identity (type 0) or of its serial number (type nonzero).
void delete_public_device_database(device_infor_class device_infor, uint8_t type);
// Removes every record of class 1, of class 2, or all (any other type).
void clear_device_all_cache(uint8_t type);
// A device answered (the caller holds the lock).
void device_mark_online_from_reply(public_device_t* device, uint16_t cmd);

int beyond_group_delete(beyond_group_t** head, uint16_t groupId);
int deleteDeviceBindAutomate(bind_automate_t** head, bind_automate_t bind_automate);

// Read-back list; the caller holds public_get_device.mutex (update_device_data_bus takes it).
iot_device_t* read_device_add(iot_device_t* head, iot_device_t iot_device);
int iot_device_delete(iot_device_t** head, iot_device_t iot_device);
void update_device_data_bus(iot_device_t iot_device);

// Start-up: "/device.db", the registry, the parameter database, the MCU link and the start-up
// bus sequence.
void device_gloable_init();
void device_init();
// The registry part of device_init only (no MCU link, no bus sequence); the start-up and tests.
void device_registry_init();
// Frees every record, the head and the read-back list and zeroes the summary (tests).
void device_registry_clear_for_test();

// Neighbours the registry calls (the lighting model, the start-up bus reads); a null table or
// entry is skipped while that module is not there.
struct device_model_ops_t {
    // Fills the record's local-group list; the mask of their DALI groups, -1 for none.
    int (*sync_group_db_device)(beyond_group_t** list, const device_infor_class& dev);
    void (*device_energy_init)(device_iot_data_class* out, const device_infor_class& dev);
    void (*add_sensor_strategy_data)(uint16_t address, uint16_t channel, uint16_t devType, uint16_t brightness,
                                     const char* sn);
    void (*set_sensor_onoff_by_panel)(uint16_t devType, uint16_t channel, uint16_t address, uint8_t status,
                                      uint8_t type, uint8_t instanceNo);
    void (*entry_lock_group)();
    void (*entry_unlock_group)();
    // A local group of the channel: 1 found (its DALI group number, 0xFF for none, its name and
    // members), 0 not found, -1 when the model has no group list.
    int (*find_local_group)(uint16_t channel, uint8_t id, uint8_t* daliGroup, char* name, size_t nameSize,
                            device_infor_class* members, int maxMembers, int* memberCount);
    // A radio-node command through the RF module.
    void (*rf_command)(uint16_t channel, uint8_t rfAddr, uint16_t rfCmd, const uint8_t* value, uint8_t len);
    void (*startup_bus_sequence)();
};
void device_model_ops_set(const device_model_ops_t* ops);
const device_model_ops_t& device_model_ops();

// Test seam: the local time the registry stamps (null: the system clock).
void device_set_clock(time_t (*now)());
time_t device_now();

// Other start-up and route entries of the device side.
void dali2_device_sync_init();
void device_list_show(int type, const char* sn);
void clear_all_duplicat_device();
