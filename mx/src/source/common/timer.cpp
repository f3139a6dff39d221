// Timer threads and the poll route of the single-bus program: the 100 ms tick, the 10 ms thread
// (parameter reads from the bus, sensor feed, once-a-second sensor and automation routes, identify
// blink, RTC sync), the 20 ms thread (read-back publishing, energy database check, resource
// watchdog), the device poll with its warm-up, busy-bus pauses and energy reports on the main
// loop, and the poll and energy-gather switches.
#include "common/timer.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

#include "automation/automation.h"
#include "board/board.h"
#include "board/key_led.h"
#include "board/network.h"
#include "common/common.h"
#include "device/device_search.h"
#include "energy/energy.h"
#include "mqttServer/mqtt_server.h"
#include "platform/command.h"
#include "sensor/sensor.h"
#include "tcp/tcp_server.h"

#include "app/mqtt_device_read.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_bus_read.h"
#include "device/device_duplicate.h"
#include "app/app_shared.h"
#include "emergency/emergency.h"
#include "device/device_report.h"
#include "mqttServer/mqtt_report.h"
#include "platform/test_knobs.h"
#include "ota/ota_core.h"

// Splits the periodic work between three detached threads and the main loop. The tick thread turns
// SIGALRM into a count in system_100ms_count, and the 10 ms thread takes that count whole and
// derives its seconds and blink steps from it. The 20 ms thread keeps its own time by counting
// sleeps and ends once process_exit_flag is 0. The device poll is a step machine in system_handle
// whose state, g_poll, no other function touches, so it needs no lock; the switches reach it
// through atomics. system_init has to block SIGALRM before it starts the timer or a thread.
std::atomic<uint8_t> identifyGwLedFlag{0};
std::atomic<uint8_t> process_exit_flag{1};

namespace {

// Atomic because the setters may run on another thread than the poll route, which reads both
// switches anew at each step.
std::atomic<uint8_t> gatewayPollEnable{1};
std::atomic<uint8_t> gatewayEnergyGatherEnable{1};
std::atomic<bool> g_started{false};

// Steps of the poll route.
enum poll_cycle_e : uint8_t { POLL_WARM_UP = 0, POLL_STATUS_INIT = 1, POLL_RUNNING = 2 };
// Steps the initial status read may take (300 s) before polling starts regardless.
constexpr uint16_t STATUS_INIT_STEP_LIMIT = 3000;

// Progress of the poll route between two calls of system_handle. The default values are the start
// of a warm-up, so assigning a fresh object restarts the cycle.
struct poll_cycle_t {
    uint8_t status_cycle = POLL_WARM_UP;
    long system_1s_count = 0;
    uint16_t statusInitTimeoutCount = 0;
    // Busy steps since the last pause entry in the history, used to space those entries out.
    uint16_t deviceRouteWaitCount = 0;
    uint8_t devicePollPaused = 0;
    time_t lastCycleEnd = 0;
};
poll_cycle_t g_poll;

// Ticks not yet handled. The tick thread adds and the 10 ms thread takes them with exchange(0), so
// a tick that arrives in between is kept for the next pass and none is counted twice.
std::atomic<uint16_t> system_100ms_count{0};

// Takes SIGALRM (blocked in every other thread) and counts the 100 ms tick. The 10 ms thread has
// tick work only at every tenth tick (its once-a-second routes) and at each tick of the identify
// blink: only those ticks wake it.
void tick_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    unsigned n = 0;
    for (;;) {
        // With no signal for a second the wait returns, nothing is counted and the loop simply
        // waits again.
        timespec to{1, 0};
        if (sigtimedwait(&set, nullptr, &to) == SIGALRM) {
            // The count goes up before the kick, so the woken thread finds the tick it was woken
            // for.
            systick_signal(SIGALRM);
            // The increment stands left of the "or", so n also advances during a blink and the
            // tenth-tick rhythm is kept.
            if (++n % 10 == 0 || identifyGwLedFlag.load() == 1) sensor_thread_waker().kick();
        }
    }
}

// Identify blink, one step per tick: 200 ms off, 300 ms on, 20 times, then the LED stays on.
struct identify_t {
    // Phase 0 switches the LED off, phase 1 times the dark part and phase 2 the lit part; ticks
    // counts within a phase.
    int phase = 0, ticks = 0, blinks = 0;
};
identify_t g_identify;

// Advances the blink by one tick. If phase 0 switches off at tick 0, phase 1 switches on at tick
// 2, phase 2 ends at tick 4 and phase 0 switches off again at tick 5: 200 ms dark, 300 ms lit.
void identify_step() {
    identify_t& b = g_identify;
    // Dropping the progress here makes a later request start at phase 0 with a blink count of
    // zero.
    if (identifyGwLedFlag.load() != 1) {
        b = identify_t{};
        return;
    }
    switch (b.phase) {
        case 0:
            contrl_led_status(0);
            b.phase = 1;
            b.ticks = 0;
            // Blinks are counted as the dark part begins. The twentieth switches the LED back on
            // in the same step and clears the flag, which ends the request.
            if (++b.blinks >= 20) {
                contrl_led_status(1);
                b = identify_t{};
                identifyGwLedFlag.store(0);
            }
            break;
        case 1:
            if (++b.ticks >= 2) {
                contrl_led_status(1);
                b.phase = 2;
                b.ticks = 0;
            }
            break;
        default:
            if (++b.ticks >= 2) b.phase = 0;
            break;
    }
}

// Handles the ticks first, then the sensor and bus routes that run on every pass, and last chooses
// between a short sleep and a wait on the waker.
void timer_10ms_thread() {
    int ticks = 0, seconds = 0;
    unsigned pass = 0;
    for (;;) {
        // The ticks since the last pass (their count keeps the second's phase with the tick
        // thread's), one blink step for them.
        if (const uint16_t due = system_100ms_count.exchange(0)) {
            // Ticks 8 with 5 due gives 13: the once-a-second block runs once and 3 are carried
            // over. After a long delay, 8 with 25 due gives 33, which also runs the block once and
            // carries 3, so missed seconds are not made up in a burst.
            ticks += due;
            if (ticks >= 10) {
                ticks %= 10;
                // A bus search started over MQTT holds back the sensor route, while the automation
                // below keeps running.
                if (!mqttSearchBusFlag.load()) SensorRunRoute();
                if (function_infor.enable_automation_time.load())
                    for (uint16_t kind : {0x601, 0x602, 0x603, 0x604}) automation_run(kind);
                // 600 runs of the once-a-second block, about ten minutes, lie between two RTC
                // syncs.
                if (++seconds >= 600) {
                    seconds = 0;
                    Sync_rtc_time_system();
                }
            }
            identify_step();
        }
        SensorCacheRouteHandl();
        // Runs on every third pass, counted in passes and not in time, so its spacing stretches
        // when the thread waits.
        if (++pass % 3 == 0) set_sensor_strategy();
        device_param_request_route();
        // With no event, override or bus read waiting, the passes until the next tick with work
        // have nothing to do: that tick, a ring record or an override wakes the thread (and a
        // missed wake-up costs at most the wait).
        if (!frame_ring_pending(FRAME_RING_SENSOR) && !sensor_strategy_waiting() && !device_param_request_busy() &&
            !frame_ring_pending(FRAME_RING_DEVICE_BUS))
            sensor_thread_waker().wait_for(std::chrono::seconds(2));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(plat_timer_pass_us()));
    }
}

// Keeps two counters in units of 20 ms: pass leads to the gathering at 30 (600 ms) and check to
// the watchdog at check_passes. Both advance by the length of the sleep.
void timer_20ms_thread() {
    int pass = 0, backoff = 0;
    long check = 0;
    const long check_passes = plat_mx_watchdog_passes();
    while (process_exit_flag.load()) {
        // Passes of 20 ms that only count: those until the next gathering (every 30th pass) or
        // check are slept in one go.
        const long quiet = std::max<long>(1, std::min<long>(30 - pass, check_passes - check));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * quiet));
        // Tested again because the flag may have been cleared during the sleep; no gathering or
        // check is started after that.
        if (!process_exit_flag.load()) break;
        pass += static_cast<int>(quiet);
        check += quiet;
        if (pass >= 30) {
            pass = 0;
            // A negative result starts a back-off at 1. Each later gathering slot raises it, the
            // 99th brings it to 100 and ends it, and the slot after that gathers again, about 60 s
            // after the failure.
            if (backoff) {
                if (++backoff >= 100) {
                    FLOG(HISTORY_TYPE_SYSTEM, "get bus device status entry wait!!!");
                    backoff = 0;
                }
            } else if (get_device_data_bus() < 0) {
                backoff = 1;
            }
        }
        if (check >= check_passes) {
            check = 0;
            monitor_energy_db();
            find_max_vsz_process();
        }
    }
    FLOG(HISTORY_TYPE_SYSTEM, "vsz process exit!");
}

// Number text of a top column up to its '%' sign ("125%" -> 125, "4.5%" -> 4.5).
double share_of(const std::string& column) { return std::atof(column.c_str()); }


// Reports a poll step's energy (JSON without blanks, QoS 2 to the broker's subscribers and to
// every TCP client) and stores its four period values.
void energy_step(const device_status_bak_t& r) {
    LOG_DEBUG("clearEnergyFlag:%d,energy value:%.2f", r.clearEnergyFlag, r.hourEnergy);
    // Energy passes only strictly between 0 and 100: 0.01 is reported, 0 and 100 are not. A set
    // clearEnergyFlag lets any value through, so a cleared counter can be reported as zero.
    if (!((r.hourEnergy > 0 && r.hourEnergy < 100.0) || r.clearEnergyFlag != 0)) return;
    time_t now = time(nullptr);
    // One time sample serves both the message and the four database rows, so they cannot fall on
    // different hours.
    tm t{};
    localtime_r(&now, &t);
    char value[32], when[32], type[8];
    // The message carries text rounded to two decimals, while the database below gets the
    // unrounded value.
    snprintf(value, sizeof value, "%.2f", r.hourEnergy);
    // strftime returns 0 if the text does not fit and leaves the buffer undefined, hence the empty
    // string.
    if (!strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t)) when[0] = '\0';
    // Four upper-case hex digits with leading zeros, for example 0x601 becomes "0601".
    snprintf(type, sizeof type, "%04X", r.mDeviceInfor.mDevType);
    LOG_DEBUG("tempBuf:%s", value);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "reportEnergy");
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddObjectToObject(root, "data");
    cJSON_AddStringToObject(data, "devType", type);
    cJSON_AddNumberToObject(data, "channel", r.mDeviceInfor.channel);
    cJSON_AddNumberToObject(data, "address", r.mDeviceInfor.mDevAddr);
    cJSON* prop = cJSON_AddArrayToObject(data, "property");
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "dpid", 30);
    cJSON_AddStringToObject(item, "value", value);
    cJSON_AddStringToObject(item, "time", when);
    // From here the item belongs to the array and so to root; deleting root frees the whole tree.
    cJSON_AddItemToArray(prop, item);
    char* text = cJSON_PrintUnformatted(root);
    // The printed text is a separate buffer, so the tree can go before the text is sent. If
    // printing failed, text is null and sending is skipped, but the values are still stored.
    cJSON_Delete(root);
    if (text) {
        const int len = static_cast<int>(strlen(text));
        mqtt_publish(mqtt_server_public.clientSubTopic, text, len, 0, 2);
        tcp_message_to_client(text, len);
        LOG_DEBUG("[%s]mqttBuf:%s", "system_handle", text);
        cJSON_free(text);
    }
    const double values[4] = {r.hourEnergy, r.dayEnergy, r.monthEnergy, r.yearEnergy};
    // Kind 1 is the hour, 2 the day, 3 the month and 4 the year value, so the order of the array
    // above must match.
    for (uint8_t kind = 1; kind <= 4; ++kind) {
        energy_t e{};
        e.value = values[kind - 1];
        // tm counts years from 1900 and months from 0, so January 2024 arrives as 124 and 0.
        e.year = static_cast<uint16_t>(t.tm_year + 1900);
        e.month = static_cast<uint8_t>(t.tm_mon + 1);
        e.day = static_cast<uint8_t>(t.tm_mday);
        e.hour = static_cast<uint8_t>(t.tm_hour);
        e.dateFlag = 0;
        update_energy_db(r.mDeviceInfor, e, kind);
    }
}

// One set flag is enough to pause the poll. The pause entry in system_handle prints these same ten
// flags, so a flag added here belongs there too.
bool poll_bus_busy() {
    const auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.deviceContrlFlag || f.deviceRfContrlFlag || f.panelContrlFlag || f.sensorContrlFlag ||
           f.getDeviceParamerFlag;
}

}  // namespace

// Called by the tick thread as a plain function after sigtimedwait has taken the signal. The
// argument is not used.
void systick_signal(int) { system_100ms_count.fetch_add(1); }

// Sets up in a fixed order: signal mask, interval timer, ring wakers, then threads.
void system_init() {
    // The exchange lets just the first caller through, so a second call starts no second set of
    // threads.
    if (g_started.exchange(true)) return;
    // SIGALRM stays blocked here and in every thread started from here; the tick thread takes it.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    itimerval it{};
    // An override counts only from 1 to 999999, because tv_usec must stay below one second;
    // otherwise the tick is 100000 us.
    const long tick = plat_mx_tick_us() > 0 && plat_mx_tick_us() < 1000000 ? plat_mx_tick_us() : 100 * 1000;
    it.it_value.tv_usec = tick;
    it.it_interval.tv_usec = tick;
    // A signal raised before the tick thread runs stays pending because it is blocked. Unblocked,
    // its default action would end the process.
    setitimer(ITIMER_REAL, &it, nullptr);
    // Both rings share the waker the 10 ms thread waits on, and are bound before that thread
    // starts so that an early record can already wake it.
    frame_ring_bind(FRAME_RING_SENSOR, &sensor_thread_waker());
    frame_ring_bind(FRAME_RING_DEVICE_BUS, &sensor_thread_waker());
    std::thread(tick_thread).detach();
    try {
        std::thread(timer_10ms_thread).detach();
    } catch (const std::system_error&) {
        printf("%s --->Create pthread system_timer_handle Error\n", "system_init");
        // Without the 10 ms thread the 20 ms thread is not started either; the tick thread goes
        // on.
        return;
    }
    try {
        std::thread(timer_20ms_thread).detach();
    } catch (const std::system_error&) {
        printf("%s --->Create pthread system_timer_mqtt_handle Error\n", "system_init");
    }
}

// Takes one snapshot of top, logs high shares at each call and goes on to the restart only within
// the minute 00:00.
void find_max_vsz_process() {
    std::string out;
    // A failing exit status alone is tolerated: output that was captured, up to 64 KiB, is still
    // evaluated.
    if (plat_run_capture({"top", "-b", "-n", "1"}, &out, 64 * 1024) != 0 && out.empty()) {
        perror("top");
        FLOG(HISTORY_TYPE_SYSTEM, "Failed to execute top command");
        return;
    }
    std::istringstream in(out);
    std::string line, vsz, cpu;
    for (int n = 0; n < 15 && std::getline(in, line); ++n) {
        if (line.size() > 1024) line.resize(1024);
        if (n < 4) continue;
        std::istringstream ls(line);
        std::string pid, ppid, user, stat, vszc, pvsz, pcpu, command;
        if (!(ls >> pid >> ppid >> user >> stat >> vszc >> pvsz >> pcpu)) continue;
        // Takes the rest of the line, arguments included, so the comparison below matches the bare
        // path only.
        std::getline(ls >> std::ws, command);
        if (command.size() > 255) command.resize(255);
        if (command != "/bin/ORVANTIK-MX") continue;
        vsz = pvsz.substr(0, pvsz.find('%'));
        // Cuts at the '%' sign, so "4.5%" gives "4.5"; without a sign at most 7 characters are
        // kept.
        cpu = pcpu.substr(0, std::min<size_t>(pcpu.find('%'), 7));
        LOG_DEBUG("[%s]line:%s", "find_max_vsz_process", line.c_str());
        break;
    }
    LOG_DEBUG("[%s]--------------vsz:%s,cpu:%s,cpuBuf:%s", "find_max_vsz_process", vsz.c_str(), cpu.c_str(),
              cpu.c_str());
    // The limits are exclusive: a share of 40 is not high, 41 is. The empty test keeps a missing
    // line from being read as a number.
    const bool vsz_high = !vsz.empty() && share_of(vsz) > 40;
    const bool cpu_high = !cpu.empty() && share_of(cpu) > 90;
    if (vsz_high) FLOG(HISTORY_TYPE_SYSTEM, "GW vsz:%s!", vsz.c_str());
    if (cpu_high) FLOG(HISTORY_TYPE_SYSTEM, "GW cpu:%s!", cpu.c_str());
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    if (local.tm_hour != 0 || local.tm_min != 0) return;
    const auto& f = gDaliCmdFlagObj;
    // Looks at three of the flags only, a narrower test than poll_bus_busy.
    if (f.uartFrameFlag.load() || f.panelContrlFlag.load() || f.sensorContrlFlag.load()) return;
    if (vsz_high) {
        printf("vsz:%s\n", vsz.c_str());
        FLOG(HISTORY_TYPE_SYSTEM, "GW vsz:%s,restart 00:00 !", vsz.c_str());
        ota_end_process(0);  // the service manager starts it again
        return;
    }
    if (cpu_high) {
        printf("cpu:%s\n", cpu.c_str());
        FLOG(HISTORY_TYPE_SYSTEM, "GW cpu:%s,restart 00:00 !", cpu.c_str());
        ota_end_process(0);  // the service manager starts it again
    }
}

// Recovery reports and the emergency timer come first, so they also run while polling is off or
// paused. After that a call does at most one step of the poll.
void system_handle() {
    poll_cycle_t& s = g_poll;
    report_device_online_recovery();
    emergency_device_query_timer_route();
    if (!gatewayPollEnable.load()) {
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        // Also forgets a pause, so polling that is switched on again starts with a full warm-up
        // and without a resume entry.
        s = poll_cycle_t{};
        return;
    }
    const auto& f = gDaliCmdFlagObj;
    if (poll_bus_busy()) {
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        // The first busy step logs at once; after that every hundredth one does, about every 10 s
        // at 100 ms per step.
        if (!s.devicePollPaused || ++s.deviceRouteWaitCount > 99) {
            s.deviceRouteWaitCount = 0;
            s.devicePollPaused = 1;
            FLOG(HISTORY_TYPE_DEVICE,
                 "[POLL][PAUSE] mqtt:%u uart:%u panel:%u sensor:%u device:%u rf:%u param:%u search:%u mcu:%u reset:%u "
                 "counted:0",
                 f.mqttContrlFlag.load(), f.uartFrameFlag.load(), f.panelContrlFlag.load(), f.sensorContrlFlag.load(),
                 f.deviceContrlFlag.load(), f.deviceRfContrlFlag.load(), f.getDeviceParamerFlag.load(),
                 f.onlineSearchDevice.load(),
                 f.upgradeMcuFlag.load(), f.keyResetFlag.load());
            FLOG(HISTORY_TYPE_SYSTEM, "get_device_onoffline_route wait!!!");
        }
        // Progress is discarded, so the warm-up and the initial status read are repeated in full
        // after the bus becomes idle.
        s.status_cycle = POLL_WARM_UP;
        s.system_1s_count = 0;
        s.statusInitTimeoutCount = 0;
        return;
    }
    if (s.devicePollPaused) {
        FLOG(HISTORY_TYPE_DEVICE, "[POLL][RESUME] reason:bus_idle warmup_ms:10000");
        s.devicePollPaused = 0;
    }
    s.deviceRouteWaitCount = 0;
    switch (s.status_cycle) {
        case POLL_WARM_UP:
            if (++s.system_1s_count >= plat_mx_poll_warmup_calls()) {
                s.system_1s_count = 0;
                s.status_cycle = POLL_STATUS_INIT;
            }
            break;
        case POLL_STATUS_INIT:
            // At the step limit the short circuit skips the status read and polling starts; before
            // that a positive result ends the phase early.
            if (++s.statusInitTimeoutCount >= STATUS_INIT_STEP_LIMIT || get_all_gear_cur_status_init() > 0) {
                s.statusInitTimeoutCount = 0;
                s.status_cycle = POLL_RUNNING;
            }
            break;
        default: {
            // One poll step per call. The bits of bakType are tested separately, so one result can
            // report a device, end the round and carry energy.
            const device_status_bak_t r = get_device_onoffline_route();
            if (r.bakType & POLL_BAK_OFFLINE) mqtt_report_onoffline(r.mDeviceInfor, r.value[0]);
            if (r.bakType & POLL_BAK_ROUND_END) {
                // The next round passes through the warm-up and the initial status read again.
                s.status_cycle = POLL_WARM_UP;
                const time_t now = time(nullptr);
                LOG_DEBUG("cur time:%d,old time:%d", static_cast<int>(now), static_cast<int>(s.lastCycleEnd));
                s.lastCycleEnd = now;
                LOG_DEBUG(" ################## finished get_device_onoffline_route");
            }
            // With gathering switched off, an energy result is dropped here while the poll itself
            // goes on.
            if ((r.bakType & POLL_BAK_ENERGY) && gatewayEnergyGatherEnable.load() == 1) energy_step(r);
            break;
        }
    }
}

// Any non-zero value counts as on. The route notices the change at its next step, so a step
// already running is completed.
void set_gateway_poll_enable(uint8_t enable) {
    gatewayPollEnable.store(enable != 0);
    gDaliCmdFlagObj.resetGetStatusFlag = 1;
    LOG_DEBUG("gateway device poll %s", enable != 0 ? "enabled" : "disabled");
    FLOG(HISTORY_TYPE_DEVICE, "[POLL][SWITCH] enable:%u", enable != 0 ? 1u : 0u);
}

uint8_t get_gateway_poll_enable() { return gatewayPollEnable.load(); }

// Compares, stores and resets under the device mutex, so code holding that mutex does not see the
// new switch with old counters. Without a registry just the switch is stored.
void set_gateway_energy_gather_enable(uint8_t enable) {
    const uint8_t v = enable != 0 ? 1 : 0;
    public_device_mutex_t* reg = device_public.public_device_mutex;
    // Declared outside the condition so that a lock taken below lasts until the function returns.
    std::unique_lock<std::mutex> lock;
    if (reg) lock = std::unique_lock<std::mutex>(reg->device_mutex);
    // Repeating the current value leaves the energy counters of the devices alone.
    if (gatewayEnergyGatherEnable.load() != v) {
        gatewayEnergyGatherEnable.store(v);
        public_device_t* head = reg ? reg->public_device : nullptr;
        if (head)
            for (list_device_head* n = head->node_device.next; n && n != &head->node_device; n = n->next) {
                public_device_t* d = device_of(n);
                // Cleared when switching on as well as off, so amounts from before the change do
                // not carry into the next period.
                d->energyFlag = 0;
                d->alarmInfoFlag = 0;
                d->mDeviceIotData.energyOld = 0;
                d->mDeviceIotData.energyNew = 0;
                d->mDeviceData.timeOpen = 0;
                d->mDeviceData.timeBrightness = 0;
            }
    }
    FLOG(HISTORY_TYPE_DEVICE, "[ENERGY_GATHER][SWITCH] enable:%u energy_poll:%u alarm_poll:%u", v, v, v);
}

uint8_t get_gateway_energy_gather_enable() { return gatewayEnergyGatherEnable.load(); }
