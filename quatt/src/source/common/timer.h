// Timer threads of the four-channel program: the 10 ms tick, the sensor threads, the system
// timer thread (parameter requests, automation, identify indication, clock synchronisation)
// and the device poll route that the main loop calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "device/device.h"

// 1 while the gateway identify indication runs (set by the identify command, which then calls
// system_timer_wake: the system timer thread sleeps while it has nothing to do).
extern std::atomic<uint8_t> identifyGwLedFlag;
// Identify request for the front-panel display of a four-bus board.
extern std::atomic<uint8_t> identifyGwFlag;
void system_timer_wake();

// Interval timer and timer threads, started once; 0 or the result of the last failure.
int system_init();
// Stops the timer and joins the threads (the end of a test run).
void system_stop();
// One step of the device poll route (main loop, every tenth pass).
void system_handle();

// The energy result of a poll step at local time now: its report (code 30) and the rows it
// stores.
void system_energy_result(const device_status_bak_t& r, const struct tm& now);
// The 10 value bytes of an hour energy report; 0 when the value is not reported (not a finite
// number above 0 and at most 10,000 Wh).
int system_energy_value(double hour, uint8_t out[10]);

// One pass (10 ms) of the system timer thread: the parameter-request machine; every 10th pass
// the identify indication; every 100th automation, and every 300 of those seconds the clock
// synchronisation.
void system_timer_pass();
// One pass of the parameter-request machine alone.
void system_param_request_pass();
// Test seam: the parameter read, the publication to the requesting client, automation, the
// clock synchronisation and the status LED. A null table or entry uses the real one.
struct system_timer_ops_t {
    int (*get_param)(device_infor_class device, const char* msgid, char* out, int* len, uint8_t flag);
    int (*publish)(int client, const char* text, int len);
    void (*automation)(uint16_t kind);
    void (*rtc_sync)();
    void (*led)(uint8_t value);
};
void system_timer_ops_set(const system_timer_ops_t* ops);
// The poll route and the request machine back to their start (tests).
void system_timer_reset();
