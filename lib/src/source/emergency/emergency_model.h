// Emergency lighting model shared by both programs: per channel the online DALI emergency units
// (device type 1) with their last known values and the channel's sixteen DALI group slots, the
// named emergency groups, and the test plans with their database. What differs between the
// programs (database file, how membership frames reach the bus) is set at start-up.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>

struct dali_emergency_device_t {
    uint8_t short_addr;
    uint8_t channel_id;
    uint8_t online;
    uint8_t device_type;
    uint8_t mode;
    uint8_t batteryLevel;
    uint8_t emergencyLevel;
    uint8_t emergencyPhyMinLevel;
    uint8_t emergencyPhyMaxLevel;
    uint8_t failureStatus;
    uint16_t ratedDuration;         // minutes
    uint32_t durationTestResualt;   // minutes
    uint32_t emergencyWorkTime;     // minutes
    uint32_t sumWorkTime;           // minutes
    uint32_t functionTestDelay;     // minutes
    uint32_t durationTestDelay;     // minutes
    uint32_t functionTestInterval;  // days
    uint32_t durationTestInterval;  // weeks
    uint32_t TestExecutionTimeout;  // minutes
    uint32_t prolongTime;           // minutes
    dali_emergency_device_t* next;
};

struct dali_emergency_slot_t {
    uint8_t slot_id;  // DALI group address 0-15
    uint8_t used;
    uint16_t emergency_group_id;
    dali_emergency_slot_t* next;
};

struct dali_emergency_channel_t {
    uint8_t channel_id;
    uint16_t online_device_count;
    dali_emergency_device_t* online_device_head;
    dali_emergency_slot_t* slot_head;
    dali_emergency_channel_t* next;
};

enum dali_emergency_group_type_t : uint8_t {
    EMERGENCY_GROUP_TYPE_VIRTUAL = 0,
    EMERGENCY_GROUP_TYPE_REAL = 1,
    EMERGENCY_GROUP_TYPE_BROADCAST = 2,
};

struct dali_emergency_group_member_t {
    uint16_t short_addr;
    dali_emergency_group_member_t* next;
};

struct dali_emergency_group_t {
    uint16_t emergency_group_id;
    uint8_t channel_id;
    char name[64];
    uint16_t member_count;
    uint32_t score;
    dali_emergency_group_type_t type, prev_type;
    uint8_t dali_group_addr, prev_dali_group_addr;  // 0-15, 255 none
    dali_emergency_group_member_t* member_head;
    dali_emergency_group_t* next;
};

struct dali_emergency_test_plan_group_t {
    uint16_t group_id;
    dali_emergency_test_plan_group_t* next;
};

struct dali_emergency_test_plan_t {
    uint32_t id;
    char gwSn[32];
    char name[64];
    char startTime[32];
    char testMethod[32];
    char testInterval[32];
    uint16_t group_count;
    dali_emergency_test_plan_group_t* group_head;
    dali_emergency_test_plan_t* next;
};

struct public_emergency_t {
    std::mutex lock;  // guards everything below
    dali_emergency_group_t* group_head = nullptr;
    dali_emergency_channel_t* channel_head = nullptr;
    dali_emergency_test_plan_t* test_plan_head = nullptr;
};

// What differs between the programs.
struct emergency_platform_t {
    const char* db_path;  // root path of the plan database
    const char* db_tag;   // console tag of the open
    // Queues one MCU command frame (code, payload, cmdSum); 1 queued, 255 refused. Null: the
    // membership changes are printed instead of sent.
    int (*queue_frame)(uint16_t cmd, const uint8_t* payload, uint16_t len, uint16_t cmdSum);
};
void emergency_platform_set(const emergency_platform_t& p);

int public_emergency_init(public_emergency_t* emg);
// Frees every list (tests and shutdown).
void public_emergency_clear(public_emergency_t* emg);

int dali_emergency_online_device_add(public_emergency_t* emg, uint8_t channel_id, uint8_t short_addr);
dali_emergency_device_t* dali_emergency_online_device_find_locked(public_emergency_t* emg, uint8_t channel_id,
                                                                  uint8_t short_addr);
dali_emergency_channel_t* dali_emergency_channel_find_locked(public_emergency_t* emg, uint8_t channel_id);
dali_emergency_group_t* dali_emergency_group_find_locked(public_emergency_t* emg, uint8_t channel_id,
                                                         uint16_t emergency_group_id);
// The first group with this id on any channel, or null.
dali_emergency_group_t* dali_emergency_group_find_any_locked(public_emergency_t* emg, uint16_t emergency_group_id);
dali_emergency_test_plan_t* dali_emergency_test_plan_find_locked(public_emergency_t* emg, uint32_t id);

int dali_emergency_group_create(public_emergency_t* emg, uint8_t channel_id, uint16_t emergency_group_id,
                                const uint16_t* short_addrs, uint16_t count);
int dali_emergency_group_update_members(public_emergency_t* emg, uint8_t channel_id, uint16_t emergency_group_id,
                                        const uint16_t* short_addrs, uint16_t count);
int dali_emergency_group_rebuild_channel(public_emergency_t* emg, uint8_t channel_id);
int dali_emergency_group_sync_channel(public_emergency_t* emg, uint8_t channel_id);
// ADD TO GROUP (base 0x60) or REMOVE FROM GROUP (0x70) as one queued forward frame; -1 refused.
int dali_drv_group_member_frame(uint8_t channel_id, uint8_t short_addr, uint8_t dali_group_addr, uint8_t base_cmd);

int dali_emergency_test_plan_upsert(public_emergency_t* emg, const dali_emergency_test_plan_t* plan, int persist);
int dali_emergency_test_plan_delete(public_emergency_t* emg, uint32_t id, int persist);
void dali_emergency_test_plan_free(dali_emergency_test_plan_t* plan);

int emergency_db_init();
// A plan's row written, or deleted, as one stored change: 0 once it is on disk. The upsert and
// delete above store first and change the plans in memory only after.
int emergency_test_plan_db_save(const dali_emergency_test_plan_t* plan);
int emergency_test_plan_db_delete(uint32_t id);
int emergency_test_plan_db_load(public_emergency_t* emg);
// Closes the plan database (tests).
void emergency_db_close();

// Test-plan words: interval value (days or weeks) and its DT1 opcode; 0, -2 unknown function
// interval, -3 unknown duration interval, -4 unknown method.
int emergency_plan_interval_value(const char* method, const char* interval, uint8_t* value, uint8_t* opcode);
// Next test time "%04d-%02d-%02d %02d:%02d" (local time) after now; empty text when none.
void emergency_plan_next_time(const char* start, const char* method, const char* interval, char out[32], long now);
// Reads "%d-%d-%d %d:%d" as local time; false when it does not read.
bool emergency_parse_local_time(const char* text, long* out);
