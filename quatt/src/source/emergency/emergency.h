// Emergency lighting: model, groups, test plans and their database. The online DALI emergency
// units of each channel keep their last known values under the model's lock.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>

// One online emergency unit; every value is as last answered by the unit or set by a command.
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

struct public_emergency_t {
    std::mutex lock;  // guards the whole model
};
// The process's one model (callers pass it where an operation takes emg).
extern public_emergency_t* const public_emergency;

int public_emergency_init(public_emergency_t* emg);
void emergency_db_init();
int emergency_test_plan_db_load(public_emergency_t* emg);
// The online unit at (channel, short address), or null (also for an address of 64 or more).
// The caller holds emg->lock.
dali_emergency_device_t* dali_emergency_online_device_find_locked(public_emergency_t* emg, uint8_t channel_id,
                                                                  uint8_t short_addr);

// Adds an emergency unit found on the bus to the online list of its channel.
void dali_emergency_online_device_add(public_emergency_t* emg, uint8_t channel, uint8_t shortAddr);

// One step of the DT1 query round (poll route, every 100 ms).
void emergency_device_query_timer_route();

// Emergency commands 91-100 of the MQTT dispatcher (client, request, message-id text,
// transport, code); nonzero when handled.
int mqtt_handle_emergency_cmd(int client, cJSON* root, const char* msgid, int type, int cmdType);
