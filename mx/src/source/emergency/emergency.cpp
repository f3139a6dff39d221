// The single-bus program's side of the shared emergency code.
#include "emergency/emergency.h"

#include <cstring>
#include <mutex>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/dali_cmd.h"
#include "platform/text.h"

namespace {

// Adapts the dispatcher's sender to the shared code's reply callback; the fourth argument has no
// use here and is dropped.
void reply(int client, const char* text, int len, int) { sendMQTTdata(client, text, len); }

// boardSn may fill its array with no terminator, so it is copied into a zeroed buffer one byte
// longer before it is handled as a string.
void own_sn(char* out, size_t size) {
    char sn[sizeof board_common_infor.boardSn + 1] = {};
    std::memcpy(sn, board_common_infor.boardSn, sizeof board_common_infor.boardSn);
    safe_str_copy(out, size, sn);
}

// One raised flag is enough to report the bus as busy. The flags are read afresh at each call, so
// the shared code gets the state of that moment.
bool bus_busy() {
    const auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.panelContrlFlag || f.sensorContrlFlag || f.getDeviceParamerFlag;
}

// One bus, channel 0; replies go to the requester (and the cloud) through the dispatcher's sender.
void set_platform() {
    // The static initialiser runs once, on the first call, and a second thread arriving meanwhile
    // waits for it. Nobody gets past this point with only one of the two platforms registered.
    static const bool done = [] {
        emergency_cmd_platform_set({0xA1, 0x1A, 1, false, false, reply, own_sn, bus_busy});
        // Members of a group with a DALI group address are only logged here: no frame is queued.
        emergency_platform_set({"/emergency.db", "emergency_db_init", nullptr});
        return true;
    }();
    (void)done;
}

}  // namespace

// The callbacks go in before the shared initialiser runs. The inner call picks the overload that
// takes the model, so this is no recursion.
int public_emergency_init() {
    set_platform();
    return public_emergency_init(public_emergency);
}

int emergency_test_plan_db_load() { return emergency_test_plan_db_load(public_emergency); }

// Registers the platform as well, so a pass that comes before public_emergency_init still finds
// its callbacks.
void emergency_device_query_timer_route() {
    set_platform();
    emergency_query_round_step();
}

// The result says whether the command belongs to this family, not whether it succeeded: 1 is
// returned whatever emergency_cmd_run did.
uint8_t mqtt_handle_emergency_cmd(int fd, cJSON* root, cJSON*, const char* msgid, const char*, const char* cmd) {
    const int code = emergency_cmd_code(cmd);
    if (code < 0) return 0;
    set_platform();
    // The replies copy the request's "msgId": empty when it has none.
    emergency_cmd_run(fd, root, msgid ? msgid : "", 0, code);
    return 1;
}

// Both numbers are uint8_t, so swapped arguments would compile unnoticed; channel goes first.
void emergency_online_add_from_bus(uint8_t channel, uint8_t shortAddr) {
    dali_emergency_online_device_add(public_emergency, channel, shortAddr);
}

// The lock is held from the lookup to the last copy, so u stays valid and no other holder of the
// lock sees a half-updated unit.
bool emergency_store_answer(const dali_emergency_answer_t& a) {
    std::lock_guard<std::mutex> lock(public_emergency->lock);
    dali_emergency_device_t* u = dali_emergency_online_device_find_locked(public_emergency, a.channel, a.shortAddr);
    if (!u) return false;
    // The braces fill f by position, so this order must match the declaration of
    // dali_emergency_fields_t.
    dali_emergency_fields_t f{u->batteryLevel,         u->emergencyLevel,       u->emergencyPhyMinLevel,
                              u->emergencyPhyMaxLevel, u->mode,                 u->failureStatus,
                              u->ratedDuration,        u->durationTestResualt,  u->emergencyWorkTime,
                              u->sumWorkTime,          u->functionTestDelay,    u->durationTestDelay,
                              u->functionTestInterval, u->durationTestInterval, u->TestExecutionTimeout,
                              u->prolongTime};
    // f starts from the stored values, so whatever this answer does not change is written back
    // below as it was.
    dali_emergency_apply(f, a);
    u->batteryLevel = f.batteryLevel;
    u->emergencyLevel = f.emergencyLevel;
    u->emergencyPhyMinLevel = f.emergencyPhyMinLevel;
    u->emergencyPhyMaxLevel = f.emergencyPhyMaxLevel;
    u->mode = f.mode;
    u->failureStatus = f.failureStatus;
    u->ratedDuration = f.ratedDuration;
    u->durationTestResualt = f.durationTestResualt;
    u->emergencyWorkTime = f.emergencyWorkTime;
    u->sumWorkTime = f.sumWorkTime;
    u->functionTestDelay = f.functionTestDelay;
    u->durationTestDelay = f.durationTestDelay;
    u->functionTestInterval = f.functionTestInterval;
    u->durationTestInterval = f.durationTestInterval;
    u->TestExecutionTimeout = f.TestExecutionTimeout;
    u->prolongTime = f.prolongTime;
    return true;
}
