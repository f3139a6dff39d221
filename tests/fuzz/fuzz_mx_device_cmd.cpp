// Fuzz target of the single-bus device commands through the command chain: the first input byte
// sets the bus state (bit 0 a search runs, bit 1 an acknowledgement waits, bits 2-3 the bus
// operation), the rest is the request text, run against a registry of a few devices under a
// private root. The frames, reports and deferred replies are drained after each input, the
// reports through the report texts, so that every input starts from the same state.
// replay-runs: 20000
#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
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
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    device_db_open();
    device_registry_init();
    entrySystemFlag.store(1);
}

// Deleted devices come back, so later inputs still find them.
void restock() {
    const uint16_t types[] = {0x0101, 0x0102, 0x0106, 0x0201, 0x0301};
    for (uint16_t i = 0; i < 5; ++i) {
        device_infor_class d{};
        d.dt = types[i] < 0x0200 ? 1 : 2;
        d.mDevType = types[i];
        d.mDevAddr = i;
        insert_device_db(d, device_paramer_t{}, device_data_class{}, 0);
    }
}

void drain() {
    uint8_t buf[2048];
    uint16_t size = 0;
    uint8_t flag = 0;
    uint16_t sum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(buf, &size, &sum, &type) == FRAME_RING_OK && size) {
    }
    while (mqttTxFrameRead(buf, &size, &flag) == FRAME_RING_OK && size) {
        if (size <= 128) report_device_status_iot(buf, static_cast<uint8_t>(size));
    }
    while (sensorFrameRead(buf, &size) == FRAME_RING_OK && size) {
    }
    while (deviceBusFrameRead(buf, &size) == FRAME_RING_OK && size) {
    }
    mqtt_cmd_status_t who{};
    for (int i = 0; i < 16; ++i) mqtt_cmd_status_take(static_cast<uint16_t>(1u << i), &who);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    restock();
    mqttSearchBusFlag.store(data[0] & 1);
    bus_cmd_t.flag.store(static_cast<uint8_t>(1 + (data[0] >> 2 & 3)));
    if (data[0] & 2) mqtt_cmd_status_store(mqttCmdAddGroup, 9, "m", 0, 1);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    MqttMessageHandle(12345, payload.c_str());
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    mqttSearchBusFlag.store(0);
    drain();
    return 0;
}
