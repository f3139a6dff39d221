// Timer threads and the device poll route (see timer.h).
#include "common/timer.h"

#include <cjson/cJSON.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "automation/automation.h"
#include "board/board.h"
#include "board/rtc.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_poll.h"
#include "dali/frame_ring.h"
#include "device/device_paramer.h"
#include "device/device_poll.h"
#include "device/device_search.h"
#include "emergency/emergency.h"
#include "energy/energy.h"
#include "key_oled/key_led.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "platform/test_knobs.h"
#include "sensor/sensor.h"

// identify_step clears this after its last step. While it is set, system_timer_idle reports work,
// so the system timer thread makes every pass instead of sleeping through them.
std::atomic<uint8_t> identifyGwLedFlag{0};

namespace {

int real_get_param(device_infor_class d, const char* msgid, char* out, int* len, uint8_t flag) {
    return get_dali_device_paramer(d, msgid, out, len, flag);
}
int real_publish(int client, const char* text, int len) {
    return mqtt_publish_with_qos(client, mqtt_server_public.clientSubTopic, text, len);
}
void real_automation(uint16_t kind) { automation_run(kind); }
void real_rtc_sync() { Sync_rtc_time_system(); }
void real_led(uint8_t value) { contrl_led_status(value); }
const system_timer_ops_t real_ops = {real_get_param, real_publish, real_automation, real_rtc_sync, real_led};
std::atomic<const system_timer_ops_t*> test_ops{nullptr};

// Chooses per entry, so a test table may fill in only some functions and leave the others null.
// The pointer is loaded once, so the check and the use see the same table; only the pointer is
// stored, so the table must outlive its use.
template <typename F>
F op(F system_timer_ops_t::*member) {
    const system_timer_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

// Used as a flag, not a count: the tick thread stores 1 and the sensor thread swaps it back to 0.
// Ticks that arrive while the sensor thread is busy merge into one.
std::atomic<uint16_t> system_10ms_count{0};
std::atomic<bool> timers_running{false};
std::thread tick_thread, sensor_thread, route_thread, system_thread;
// Never destroyed: a thread may still wait on them while the process exits.
frame_ring_waker& route_waker = *new frame_ring_waker;
frame_ring_waker& system_waker = *new frame_ring_waker;

// ---- parameter requests ----
enum { PARAM_IDLE = 0, PARAM_CALL = 1, PARAM_WAIT = 2 };
// The tenth waiting pass only sets PARAM_CALL and the pass after it makes the call, so calls are
// 11 passes apart, 110 ms at 10 ms a pass.
constexpr int kParamWaitPasses = 10;
// With calls 110 ms apart, the 300th unfinished one comes about 33 s after the first (299 x 110
// ms), plus the time spent in the calls; then the request fails.
constexpr int kParamTimeoutCalls = 300;
// The single request in hand; further ones stay in the device bus ring until this one is idle
// again. No lock guards it, so passes and system_timer_reset must not run at the same time.
struct param_request_t {
    int state;
    int passes;
    int timeouts;
    int client;
    device_infor_class device;
    char msgid[64];
    char out[DEV_PARAMER_TEXT_MAX];
    int len;
};
param_request_t param;

// ---- poll route ----
int cycle_state;
uint16_t system_1s_count;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void param_failure_reply() {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    cJSON* r = root.get();
    cJSON_AddStringToObject(r, "cmd", "getDevParamRes");
    cJSON_AddStringToObject(r, "msgId", param.msgid);
    // One byte longer than the serial field and zeroed, so the text is terminated even when the
    // serial fills the whole field.
    char sn[sizeof board_common_infor.boardSn + 1] = {};
    memcpy(sn, board_common_infor.boardSn, sizeof board_common_infor.boardSn);
    cJSON_AddStringToObject(r, "gwSn", sn);
    char type[8];
    snprintf(type, sizeof type, "%04X", param.device.mDevType);
    cJSON_AddStringToObject(r, "devType", type);
    cJSON_AddNumberToObject(r, "channel", param.device.channel);
    cJSON_AddNumberToObject(r, "address", param.device.mDevAddr);
    cJSON_AddBoolToObject(r, "ack", false);
    std::unique_ptr<char, decltype(&free)> text(cJSON_Print(r), &free);
    if (text) op(&system_timer_ops_t::publish)(param.client, text.get(), static_cast<int>(strlen(text.get())));
}

// Every way back to idle: the background poll may go on, and the next request starts afresh.
void param_idle(bool finished) {
    // An unfinished read still has state in the parameter reader, which must be dropped before
    // another request starts. After a finished one there is nothing to abandon.
    if (!finished) get_dali_device_paramer_abandon();
    gDaliCmdFlagObj.getDeviceParamerFlag = 0;
    param.state = PARAM_IDLE;
    param.passes = 0;
    param.timeouts = 0;
    param.len = 0;
    param.out[0] = 0;
}

// Record layout, high byte first: client in bytes 0 to 3, device type in 4 and 5, channel in 6 and
// 7, address in 8, then the message id without a terminator. A 12-byte record thus has a 3-byte
// id. A record shorter than 9 bytes is dropped without a reply, since it lacks the fields a reply
// needs.
void param_take_request() {
    uint8_t rec[256];
    uint16_t n = 0;
    if (deviceBusFrameRead(rec, &n) != FRAME_RING_OK || n < 9 || n > sizeof rec) return;
    // Widened before the shift: a first byte of 128 or more moved up 24 bits would overflow a
    // signed int.
    param.client = static_cast<int>(static_cast<uint32_t>(rec[0]) << 24 | static_cast<uint32_t>(rec[1]) << 16 |
                                    static_cast<uint32_t>(rec[2]) << 8 | rec[3]);
    param.device = device_infor_class{};
    param.device.mDevType = be16(rec + 4);
    param.device.channel = be16(rec + 6);
    param.device.mDevAddr = rec[8];
    param.device.dt = is_gear_type(param.device.mDevType) ? 1 : 2;
    size_t m = n - 9u;
    // An id longer than 63 bytes is cut to leave room for the terminator, and a failure reply then
    // carries the cut id.
    if (m >= sizeof param.msgid) m = sizeof param.msgid - 1;
    memcpy(param.msgid, rec + 9, m);
    param.msgid[m] = 0;
    gDaliCmdFlagObj.getDeviceParamerFlag = 1;
    param.state = PARAM_CALL;
    param.passes = param.timeouts = 0;
    param.len = 0;
    param.out[0] = 0;
}

// Result 2 means finished, another positive value means still running, and zero or a negative
// value means failed. The state goes to PARAM_WAIT first, so a running read needs only its timeout
// count; the other outcomes overwrite it through param_idle.
void param_call() {
    param.state = PARAM_WAIT;
    param.passes = 0;
    param.len = 0;
    int ret = op(&system_timer_ops_t::get_param)(param.device, param.msgid, param.out, &param.len, 1);
    LOG_DEBUG("ret:%d", ret);
    if (ret == 2) {
        LOG_DEBUG("outData:%s,dataLength:%d", param.out, param.len);
        // An empty answer, or one that would leave no room for a terminator, gets the failure
        // reply. The read itself did finish, so nothing is abandoned.
        if (param.len > 0 && param.len < DEV_PARAMER_TEXT_MAX)
            op(&system_timer_ops_t::publish)(param.client, param.out, param.len);
        else
            param_failure_reply();
        param_idle(true);
    } else if (ret > 0) {
        if (++param.timeouts >= kParamTimeoutCalls) {
            param_failure_reply();
            param_idle(false);
        }
    } else {
        param_failure_reply();
        param_idle(false);
    }
}

// Identify indication, one step per 100 ms: ten blinks of half a second off, half a second on,
// then the LED is left on.
int identify_step_count;
void identify_step() {
    if (!identifyGwLedFlag.load()) {
        identify_step_count = 0;
        return;
    }
    auto led = op(&system_timer_ops_t::led);
    const int phase = identify_step_count % 10;
    if (phase == 0) led(0);
    if (phase == 5) led(1);
    // Step 100 ends the run after 10 s. The count returns to 0 so that the next request begins
    // with the LED off; a request made during a run does not lengthen it.
    if (++identify_step_count >= 100) {
        led(1);
        identifyGwLedFlag.store(0);
        identify_step_count = 0;
    }
}

// The default action of SIGALRM ends the process, and sigtimedwait needs the signal blocked to
// collect it dependably.
void block_sigalrm_here() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The interval timer runs only while the sensor thread takes ticks: at idle it stops, and with
// it the tick thread's and the sensor thread's hundred wake-ups a second.
std::mutex tick_mutex;
bool tick_armed = false;
// The lock keeps tick_armed in step with the real timer. Arming is refused once timers_running is
// false, so a sensor thread on its last round cannot restart the timer; disarming is allowed at
// any time.
bool tick_arm(bool on) {
    std::lock_guard<std::mutex> lk(tick_mutex);
    if (tick_armed == on) return true;
    if (on && !timers_running.load()) return false;
    itimerval it{};
    // Left all zero, the structure disarms the timer; otherwise the first tick and each later one
    // come after 10,000 microseconds.
    if (on) {
        it.it_value.tv_usec = 10000;
        it.it_interval.tv_usec = 10000;
    }
    if (setitimer(ITIMER_REAL, &it, nullptr) != 0) return false;
    tick_armed = on;
    return true;
}

// Takes SIGALRM (blocked in every thread) and raises the tick flag.
void tick_handle() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    while (timers_running.load()) {
        // The one-second limit lets the loop look at timers_running again even while the interval
        // timer is off.
        timespec to{1, 0};
        if (sigtimedwait(&set, nullptr, &to) == SIGALRM) {
            // The flag is set before the kick, so the woken thread finds it.
            system_10ms_count.store(1);
            sensor_thread_waker().kick();
        }
    }
}

void system_timer10ms_handle() {
    frame_ring_waker& waker = sensor_thread_waker();
    bool engine_step = false;
    while (timers_running.load()) {
        if (!sensor_thread_has_work()) {
            // No event, no held event, no strategy: nothing runs on a tick until one arrives.
            tick_arm(false);
            // The minute is only an upper bound: a kick of the waker ends the wait, and the work
            // check runs again.
            waker.wait_for(std::chrono::seconds(60));
            continue;
        }
        tick_arm(true);
        // Reading and clearing in one operation keeps a tick that arrives during the work below
        // for the next round.
        if (!system_10ms_count.exchange(0)) {
            waker.wait_for(std::chrono::milliseconds(100));
            continue;
        }
        // The engine runs on every second tick, about every 20 ms, and before the strategy, which
        // runs on each tick taken.
        if (engine_step) SensorCacheRouteHandl();
        set_sensor_strategy();
        engine_step = !engine_step;
    }
}

// SensorRunRoute once every 100 passes of 10 ms.
void system_time_sensor_route() {
    const long pass_us = plat_timer_pass_us();
    while (timers_running.load()) {
        // 100 passes of 10 ms make one second. system_stop kicks the waker, and the check that
        // follows prevents one more run while stopping.
        route_waker.wait_for(std::chrono::microseconds(100 * pass_us));
        if (!timers_running.load()) break;
        SensorRunRoute();
    }
}

// Cascaded counters: timer_tenths counts passes up to 10, timer_seconds counts tenths up to 10,
// and timer_rtc_seconds counts seconds up to 300.
int timer_tenths, timer_seconds, timer_rtc_seconds;

// Nothing for the next passes but counting: no request in hand or waiting, no identify.
bool system_timer_idle() {
    return param.state == PARAM_IDLE && !identifyGwLedFlag.load() && !frame_ring_pending(FRAME_RING_DEVICE_BUS);
}

void timer_count_pass();

void system_timer_handle() {
    const long pass_us = plat_timer_pass_us();
    // Bound before the loop so that a record written to the device bus ring can end the sleep
    // below.
    frame_ring_bind(FRAME_RING_DEVICE_BUS, &system_waker);
    while (timers_running.load()) {
        // Idle, the passes up to the next second's automation only count: they are slept
        // through, and a request ends the sleep for the pass that takes it.
        system_waker.sleep_quiet_passes(
            pass_us,
            [] {
                if (!timers_running.load() || !system_timer_idle()) return 0L;
                // Passes left before the one that completes the second, which must run in full.
                // From 0 and 0 this is 10 + 90 - 1 = 99; from 3 tenths and 9 seconds it is 7 + 0 -
                // 1 = 6; on the last pass it is 0.
                return (10L - timer_tenths) + 10L * (9 - timer_seconds) - 1;
            },
            timer_count_pass);
        if (!timers_running.load()) break;
        system_timer_pass();
    }
}

// A failed thread creation becomes a false result instead of an exception. The thread object then
// stays not joinable, and system_stop passes over it.
template <typename F>
bool start(std::thread& t, F f, const char* name) {
    try {
        t = std::thread(f);
    } catch (const std::system_error&) {
        printf("%s --->Create pthread %s Error\n", "system_init", name);
        return false;
    }
    return true;
}

}  // namespace

void system_timer_ops_set(const system_timer_ops_t* ops) { test_ops.store(ops); }

void system_timer_wake() { system_waker.kick(); }

void system_timer_pass() {
    system_param_request_pass();
    timer_count_pass();
}

namespace {
// The pass counting of the system timer thread: identify, automation, clock.
void timer_count_pass() {
    if (++timer_tenths < 10) return;
    timer_tenths = 0;
    identify_step();
    if (++timer_seconds < 10) return;
    timer_seconds = 0;
    // Only the automation kinds depend on this switch; the clock count below goes on without it,
    // synchronising every 300 s.
    if (automation_time_enabled())
        for (uint16_t kind : {0x601, 0x602, 0x603, 0x604}) op(&system_timer_ops_t::automation)(kind);
    if (++timer_rtc_seconds >= 300) {
        timer_rtc_seconds = 0;
        op(&system_timer_ops_t::rtc_sync)();
    }
}
}  // namespace

void system_param_request_pass() {
    switch (param.state) {
        // Taking a request only stores it; its first call is made in the next pass.
        case PARAM_IDLE: param_take_request(); break;
        case PARAM_CALL: param_call(); break;
        case PARAM_WAIT:
            if (++param.passes >= kParamWaitPasses) param.state = PARAM_CALL;
            break;
        default: param_idle(false); break;
    }
}

int system_energy_value(double hour, uint8_t out[10]) {
    if (!std::isfinite(hour) || hour <= 0 || hour > 10000) return 0;
    // Rounding before the split lets a carry reach the whole part: 1.9996 becomes 2000, that is 2
    // and 0.
    const uint64_t v = static_cast<uint64_t>(std::llround(hour * 1000.0));
    const uint64_t whole = v / 1000, milli = v % 1000;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(whole >> (8 * (7 - i)));
    out[8] = static_cast<uint8_t>(milli >> 8);
    out[9] = static_cast<uint8_t>(milli);
    return 1;
}

// Reports the hour value first, then stores. Without a clear flag the four running totals are
// updated, but only if the hour value was reportable. With a clear flag rows are inserted even
// when the hour value is zero and nothing was reported.
void system_energy_result(const device_status_bak_t& r, const struct tm& now) {
    const device_infor_class& dev = r.mDeviceInfor;
    auto at = [&](double value) {
        energy_t e{};
        e.value = value;
        e.year = static_cast<uint16_t>(now.tm_year + 1900);
        e.month = static_cast<uint8_t>(now.tm_mon + 1);
        e.day = static_cast<uint8_t>(now.tm_mday);
        e.hour = static_cast<uint8_t>(now.tm_hour);
        return e;
    };
    uint8_t value[10];
    if (system_energy_value(r.hourEnergy, value)) {
        LOG_DEBUG("clearEnergyFlag:%d,energy value:%.2f", r.clearEnergyFlag, r.hourEnergy);
        mqttReportData(dev, 30, value, sizeof value);
    } else if (r.clearEnergyFlag == CLEAR_DEFUALT_FLAG) {
        // A value above the hour bound or not a number is no reading: nothing is stored.
        if (!(r.hourEnergy <= 0)) LOG_INFO("discard energy value:%.3f", r.hourEnergy);
        return;
    }
    if (r.clearEnergyFlag == CLEAR_DEFUALT_FLAG) {
        update_energy_db(dev, at(r.hourEnergy), HOUR_DB_WRITE);
        update_energy_db(dev, at(r.dayEnergy), DAY_DB_WRITE);
        update_energy_db(dev, at(r.monthEnergy), MON_DB_WRITE);
        update_energy_db(dev, at(r.yearEnergy), YEAR_DB_WRITE);
        return;
    }
    LOG_DEBUG("[%s] addr:%d,clearEnergyFlag:%d", "system_handle", dev.mDevAddr, r.clearEnergyFlag);
    // A day or month clear also inserts the rows of the shorter periods, each from hourEnergy and
    // not from the day or month total. The year case passes no value and leaves the rows to the
    // device's table initialisation.
    switch (r.clearEnergyFlag) {
        case CLEAR_HOUR_FLAG: insert_energy_db(dev, at(r.hourEnergy), HOUR_DB_WRITE); break;
        case CLEAR_DAY_FLAG:
            insert_energy_db(dev, at(r.hourEnergy), DAY_DB_WRITE);
            insert_energy_db(dev, at(r.hourEnergy), HOUR_DB_WRITE);
            break;
        case CLEAR_MON_FLAG:
            insert_energy_db(dev, at(r.hourEnergy), MON_DB_WRITE);
            insert_energy_db(dev, at(r.hourEnergy), DAY_DB_WRITE);
            insert_energy_db(dev, at(r.hourEnergy), HOUR_DB_WRITE);
            break;
        case CLEAR_YEAR_FLAG: device_init_energy_db_init(dev); break;
        default: break;
    }
}

void system_handle() {
    auto& f = gDaliCmdFlagObj;
    // At most 16 presence changes are reported per call, so a burst cannot hold up the main loop;
    // the first record without the on/offline bit ends the loop early.
    for (int i = 0; i < 16; ++i) {
        device_status_bak_t p = get_dali_presence_change();
        if (!(p.bakType & POLL_BAK_ONOFFLINE)) break;
        mqtt_report_onoffline(p.mDeviceInfor, p.value[0]);
    }
    dali_background_bank_route();
    // Drops the round and restarts the waiting count. The abort is requested only if a round was
    // due or under way, so repeated calls during a search do not repeat it.
    auto stop_round = [&] {
        if (cycle_state || f.routeStatusFlag) gateway_poll_request_abort();
        cycle_state = 0;
        system_1s_count = 0;
        f.routeStatusFlag = 0;
    };
    if (mqttSearchBusFlag.load() || f.onlineSearchDevice) return stop_round();
    // Emergency units are queried with the status poll switched off too.
    emergency_device_query_timer_route();
    if (!get_gateway_poll()) return stop_round();
    if (cycle_state == 0) {
        // Counts calls between rounds. The call that reaches the limit only marks the round as
        // due; the next call takes its first step.
        if (++system_1s_count >= plat_poll_wait_calls()) cycle_state = 1;
        return;
    }
    system_1s_count = 0;
    f.routeStatusFlag = 1;
    // One step per call: the round stays active across calls until a result carries the idle or
    // round-end bit.
    device_status_bak_t r = get_device_onoffline_route();
    if (r.bakType & POLL_BAK_IDLE) {
        LOG_DEBUG("[%s]++++++++++++++++++ wait idle!!!", "system_handle");
        FLOG(HISTORY_TYPE_SYSTEM, "[%s]+++++++++++++++++ wait idle!!!", "system_handle");
        cycle_state = 0;
        f.routeStatusFlag = 0;
        return;
    }
    if (r.bakType & POLL_BAK_ONOFFLINE) {
        LOG_DEBUG("[%s] onoffline:%d", "system_handle", r.value[0]);
        mqtt_report_onoffline(r.mDeviceInfor, r.value[0]);
    }
    // There is no return here: the record that ends the round may also carry an energy result,
    // which is handled below.
    if (r.bakType & POLL_BAK_ROUND_END) {
        cycle_state = 0;
        f.routeStatusFlag = 0;
        LOG_DEBUG(" ################## finished get_device_onoffline_route");
    }
    if (r.bakType & POLL_BAK_ENERGY) {
        time_t t = time(nullptr);
        struct tm now {};
        localtime_r(&t, &now);
        system_energy_result(r, now);
    }
}

int system_init() {
    // A repeated call returns 0 and starts nothing. After a failure below, the remaining threads
    // are still started and timers_running stays true, so system_stop can clean up.
    if (timers_running.exchange(true)) return 0;
    int ret = 0;
    // Every thread started from here on inherits the blocked SIGALRM; the tick thread takes it.
    block_sigalrm_here();
    frame_ring_bind(FRAME_RING_SENSOR, &sensor_thread_waker());
    if (!start(system_thread, system_timer_handle, "system_timer_handle")) ret = -1;
    if (!start(tick_thread, tick_handle, "tick_handle")) ret = -1;
    if (!tick_arm(true)) ret = -1;
    if (!start(sensor_thread, system_timer10ms_handle, "system_timer10ms_handle")) ret = -1;
    if (!start(route_thread, system_time_sensor_route, "system_time_sensor_route")) ret = -1;
    return ret;
}

void system_stop() {
    // The flag is cleared before the kicks, so each woken thread sees it and leaves its loop. A
    // call while nothing runs does nothing.
    if (!timers_running.exchange(false)) return;
    sensor_thread_waker().kick();
    route_waker.kick();
    system_waker.kick();
    // SIGALRM is blocked there: it stays pending and ends the tick thread's wait at once.
    if (tick_thread.joinable()) pthread_kill(tick_thread.native_handle(), SIGALRM);
    for (std::thread* t : {&tick_thread, &sensor_thread, &route_thread, &system_thread})
        if (t->joinable()) t->join();
    // Disarmed after the joins, when the sensor thread can no longer change the timer.
    tick_arm(false);
}

// Leaves the test table and the identify flag as they are. The counters are plain integers, so
// call it only while the timer threads are stopped.
void system_timer_reset() {
    param_idle(false);
    cycle_state = 0;
    system_1s_count = 0;
    identify_step_count = 0;
    timer_tenths = timer_seconds = timer_rtc_seconds = 0;
}
