// Timer threads and the poll route of the single-bus program: what the device side needs of
// them so far (the parameter reads from the bus on the 10 ms thread, the read-back publishing on
// the 20 ms thread, the device poll with its warm-up and busy-bus pauses on the main loop) and the
// poll and energy-gather switches. The sensor, automation, identify-blink, RTC and watchdog routes
// join these loops when their modules land.
#include "common/timer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/mqtt_device_read.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_report.h"
#include "mqttServer/mqtt_report.h"
#include "platform/test_knobs.h"

namespace {

std::atomic<uint8_t> gatewayPollEnable{1};
std::atomic<uint8_t> gatewayEnergyGatherEnable{1};
std::atomic<bool> g_started{false};

struct poll_cycle_t {
    uint8_t status_cycle = 0;
    long system_1s_count = 0;
    uint16_t deviceRouteWaitCount = 0;
    uint8_t devicePollPaused = 0;
};
poll_cycle_t g_poll;

void timer_10ms_thread() {
    for (;;) {
        device_param_request_route();
        std::this_thread::sleep_for(std::chrono::microseconds(plat_timer_pass_us()));
    }
}

void timer_20ms_thread() {
    int pass = 0, backoff = 0;
    for (;;) {
        if (++pass >= 30) {
            pass = 0;
            if (backoff) {
                if (++backoff >= 100) {
                    FLOG(HISTORY_TYPE_DEVICE, "get bus device status entry wait!!!");
                    backoff = 0;
                }
            } else if (get_device_data_bus() < 0) {
                backoff = 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool poll_bus_busy() {
    const auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.deviceContrlFlag || f.sensorContrlFlag || f.getDeviceParamerFlag;
}

}  // namespace

void system_init() {
    if (g_started.exchange(true)) return;
    std::thread(timer_10ms_thread).detach();
    std::thread(timer_20ms_thread).detach();
}

void system_handle() {
    poll_cycle_t& s = g_poll;
    if (!gatewayPollEnable.load()) {
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        s = poll_cycle_t{};
        return;
    }
    const auto& f = gDaliCmdFlagObj;
    if (poll_bus_busy()) {
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        if (!s.devicePollPaused || ++s.deviceRouteWaitCount > 99) {
            s.deviceRouteWaitCount = 0;
            s.devicePollPaused = 1;
            FLOG(HISTORY_TYPE_DEVICE,
                 "[POLL][PAUSE] mqtt:%u uart:%u panel:%u sensor:%u device:%u rf:%u param:%u search:%u mcu:%u reset:%u "
                 "counted:0",
                 f.mqttContrlFlag.load(), f.uartFrameFlag.load(), 0u, f.sensorContrlFlag.load(),
                 f.deviceContrlFlag.load(), 0u, f.getDeviceParamerFlag.load(), f.onlineSearchDevice.load(),
                 f.upgradeMcuFlag.load(), f.keyResetFlag.load());
        }
        s.status_cycle = 0;
        s.system_1s_count = 0;
        return;
    }
    if (s.devicePollPaused) {
        FLOG(HISTORY_TYPE_DEVICE, "[POLL][RESUME] reason:bus_idle warmup_ms:10000");
        s.devicePollPaused = 0;
    }
    s.deviceRouteWaitCount = 0;
    switch (s.status_cycle) {
        case 0:
            if (++s.system_1s_count >= plat_mx_poll_warmup_calls()) {
                s.system_1s_count = 0;
                s.status_cycle = 2;
            }
            break;
        default: {
            const device_status_bak_t r = get_device_onoffline_route();
            if (r.bakType & POLL_BAK_OFFLINE) mqtt_report_onoffline(r.mDeviceInfor, r.value[0]);
            if (r.bakType & POLL_BAK_ROUND_END) {
                s.status_cycle = 0;
                LOG_DEBUG(" ################## finished get_device_onoffline_route");
            }
            break;
        }
    }
}

void set_gateway_poll_enable(uint8_t enable) {
    gatewayPollEnable.store(enable != 0);
    gDaliCmdFlagObj.resetGetStatusFlag = 1;
    FLOG(HISTORY_TYPE_DEVICE, "[POLL][SWITCH] enable:%u", enable != 0 ? 1u : 0u);
}

uint8_t get_gateway_poll_enable() { return gatewayPollEnable.load(); }

void set_gateway_energy_gather_enable(uint8_t enable) { gatewayEnergyGatherEnable.store(enable != 0); }

uint8_t get_gateway_energy_gather_enable() { return gatewayEnergyGatherEnable.load(); }
