// Stand-ins for the timer threads and the poll route until their module lands.
#include <atomic>

#include "common/timer.h"

namespace {
std::atomic<uint8_t> gatewayPollEnable{1};
std::atomic<uint8_t> gatewayEnergyGatherEnable{1};
}  // namespace

void system_init() {}  // placeholder

void system_handle() {}  // placeholder

void set_gateway_poll_enable(uint8_t enable) { gatewayPollEnable.store(enable != 0); }  // placeholder

uint8_t get_gateway_poll_enable() { return gatewayPollEnable.load(); }  // placeholder

void set_gateway_energy_gather_enable(uint8_t enable) { gatewayEnergyGatherEnable.store(enable != 0); }  // placeholder

uint8_t get_gateway_energy_gather_enable() { return gatewayEnergyGatherEnable.load(); }  // placeholder
