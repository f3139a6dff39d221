// Fuzz target of the single-bus device commands through the command chain: the first input byte
// sets the bus state (bit 0 a search runs, bit 1 an acknowledgement waits, bits 2-3 the bus
// operation), the rest is the request text, run against a registry of a few devices under a
// private root. The frames, reports and deferred replies are drained after each input, the
// reports through the report texts, so that every input starts from the same state.
// replay-runs: 20000
#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/mqtt_handle.h"
#include "app/app.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_mx_base_init();
}

// Deleted devices come back, so later inputs still find them.
void restock() {
    const uint16_t types[] = {0x0101, 0x0102, 0x0106, 0x0201, 0x0301};
    for (uint16_t i = 0; i < 5; ++i) fuzz_mx_add_device(types[i], i);
}

void drain() { fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainReportStatus | kDrainSensor | kDrainDeviceBus | kDrainReplyStates); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    restock();
    mqttSearchBusFlag.store(data[0] & 1);
    bus_cmd_t.flag.store(static_cast<uint8_t>(1 + (data[0] >> 2 & 3)));
    if (data[0] & 2) mqtt_cmd_status_store(mqttCmdAddGroup, 9, "m", 0, 1);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz_mx_dispatch(12345, payload);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    mqttSearchBusFlag.store(0);
    drain();
    return 0;
}
