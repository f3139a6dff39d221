// Reply dispatcher of the single-bus program: every MCU frame is decoded by its command code
// and raises a waiting sequence's flag, registers devices a search found, hands status, event
// and memory-bank data to the registry's reply decoder and publishes what it marks, or stores
// emergency-unit answers. The registry, emergency model, report ring and board record are
// reached through a table of consumers that those modules install.
#pragma once
#include <cstddef>
#include <cstdint>

#include "device/device_types.h"

// Search and registry state the dispatcher reads (recovery search, address moves, start-up).
struct dali_dispatch_state_t {
    uint8_t searchFlag;          // bus_cmd_t.searchFlag, 2 = recovery search
    uint8_t recoverFlag;         // an address move is in progress
    uint8_t conflictSecondFlag;  // a recovery pass took place
    uint8_t g_modify_address;
    uint8_t mqttSearchBusFlag;  // a search requested over MQTT runs
    uint8_t gloable_device_init_finish;
};

// Fields of an online emergency unit that query answers fill.
struct dali_emergency_fields_t {
    uint8_t batteryLevel, emergencyLevel, emergencyPhyMinLevel, emergencyPhyMaxLevel, mode, failureStatus;
    uint16_t ratedDuration;
    uint32_t durationTestResualt, emergencyWorkTime, sumWorkTime, functionTestDelay, durationTestDelay,
        functionTestInterval, durationTestInterval, TestExecutionTimeout, prolongTime;
};

// One emergency answer: a query code 0xF1..0xFC with its answer, or (query 0xF2) a test-timing
// byte with its selector 0..7.
struct dali_emergency_answer_t {
    uint8_t channel;
    uint8_t shortAddr;
    uint8_t query;
    uint8_t selector;
    uint8_t answer;
};
// Applies an answer to a unit's fields (the emergency model calls it under its lock).
void dali_emergency_apply(dali_emergency_fields_t& unit, const dali_emergency_answer_t& a);

// Consumers; a null table or entry is skipped (its module is not there).
struct dali_dispatch_sinks_t {
    int (*insert_device)(const device_infor_class& dev);  // insert_device_db with zeroed records
    device_status_bak_t (*update_status)(uint32_t channelAddr, const uint8_t* data, uint16_t standbyParm,
                                         uint16_t cmd);  // update_device_status
    void (*add_sn)(const device_sn_t& sn);                // add_public_gear_devcie_sn
    void (*search_report)(const device_infor_class& dev);  // search_bus_report_device
    void (*duplicate_add)(const duplicate_addr_t& entry, uint8_t type, uint8_t flag);  // public_duplicate_addr_add
    int (*get_sn)(uint16_t addr, char* sn, uint8_t type);  // get_gear_sn_from_db, 1 when found
    void (*driving_current)(uint8_t addr, const uint8_t* data);  // update_device_driving_current
    void (*emergency_online_add)(uint8_t channel, uint8_t shortAddr);
    // Finds the online unit under the model's lock and applies the answer; false when not online.
    bool (*emergency_answer)(const dali_emergency_answer_t& a);
    int (*report)(const device_infor_class& dev, uint8_t dpid, const uint8_t* value, uint8_t len);  // mqttReportData
    void (*set_mcu_version)(const char* text);  // board_common_infor.mcu_s_ver
    dali_dispatch_state_t (*state)();
    void (*set_recover_target)();  // recoverTargetAddrFlag = 1
};
void dali_dispatch_set_sinks(const dali_dispatch_sinks_t* sinks);
// Installs the table only when none is installed yet (the link's start-up uses it, so a table
// the registry set before stays).
void dali_dispatch_set_default_sinks(const dali_dispatch_sinks_t* sinks);

// Decodes one frame (command .. payload end, size bytes); channel is always 3 and not used.
void dali_cmd_deal(const uint8_t* frame, uint16_t size, uint8_t channel);

// Registers a found device; emergency units also join the online emergency devices. 0.
int insert_dalidata_to_device(const device_infor_class& dev);

// Control-gear type of a 0x5001 report from its colour-type and device-type bytes.
uint16_t dali_gear_type_from_report(uint8_t colourType, uint8_t deviceType);

// What the last search replies found (read by the search and the start-up reads).
struct dali_search_found_t {
    uint8_t gearAddr[64];
    uint8_t gearNum;
    uint8_t gearType[64];  // device-type byte per short address (0 none, 0xFF several)
    uint8_t deviceAddr[64];
    uint8_t deviceNum;
};
dali_search_found_t dali_search_found();
void dali_search_found_clear();
