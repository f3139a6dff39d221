// Emergency lighting of the single-bus gateway: the shared model, commands and DT1 query round
// (lib emergency) with this program's frame start, its one bus, its reply path and busy flags.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "dali/dali_dispatch.h"
#include "emergency/emergency_cmd.h"
#include "emergency/emergency_model.h"

// Start-up, in this order: the model record (and this program's side of the shared code), the
// database "/emergency.db", the stored test plans. Nonzero on failure.
int public_emergency_init();
int emergency_test_plan_db_load();
// emergency_db_init () is the shared model's.

// One pass of the DT1 query round (system routine, every pass).
void emergency_device_query_timer_route();

// The emergency family of the command chain: nonzero when cmd is one of the ten commands (then
// run and answered to fd).
uint8_t mqtt_handle_emergency_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                                  const char* cmd);

// Reply dispatcher consumers: a found unit joins the online list; a query answer is stored in
// the unit's record under the model's lock (false when the unit is not online).
void emergency_online_add_from_bus(uint8_t channel, uint8_t shortAddr);
bool emergency_store_answer(const dali_emergency_answer_t& a);
