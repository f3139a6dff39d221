// The emergency commands of both programs' MQTT dispatchers, the device-type-1 frames they send
// and the DT1 query round, over the process's one emergency model. What differs between the
// programs is set once at start-up with emergency_cmd_platform_set.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "emergency/emergency_model.h"

// The process's one model (callers pass it where an operation takes emg).
extern public_emergency_t* const public_emergency;

struct emergency_cmd_platform_t {
    uint8_t start_h, start_l;  // MCU frame start pair
    uint8_t channels;          // bus channels 0..channels-1; units on any other are refused
    bool property_array;       // "setEmergency" also takes an array of property objects
    // The model's membership frames reach the bus, so a group holding a DALI group address can
    // be addressed through it; otherwise its units are addressed one by one.
    bool dali_groups_on_bus;
    // Sends one reply text to the requester (client, text, length, transport type).
    void (*reply)(int client, const char* text, int len, int type);
    void (*gw_sn)(char* out, size_t size);  // the gateway's serial number
    bool (*bus_busy)();                     // the query round waits while this is true
};
void emergency_cmd_platform_set(const emergency_cmd_platform_t& p);

// Queues one MCU frame (code, payload, cmdSum, type 1) with this program's start pair; 1
// queued, 255 refused. The model's membership frames go the same way.
int emergency_cmd_queue_frame(uint16_t cmd, const uint8_t* payload, uint16_t len, uint16_t cmdSum);

// 91..100 for the ten command names, -1 for any other.
int emergency_cmd_code(const char* name);
// Runs command 91..100 and replies (client, request, message-id text or null, transport);
// 0 success, negative failure, -1 without reply for another code.
int emergency_cmd_run(int client, cJSON* root, const char* msgid, int type, int cmdType);

// One pass of the DT1 query round: after the idle passes a sweep sends the eighteen queries to
// one online unit per pass, in (channel, short address) order.
void emergency_query_round_step();
void emergency_query_round_reset();  // tests

// Test seams: the clock (seconds) and the reply sender; null restores the real ones.
void emergency_set_clock(long (*now)());
void emergency_set_reply(void (*send)(int client, const char* text, int len, int type));
