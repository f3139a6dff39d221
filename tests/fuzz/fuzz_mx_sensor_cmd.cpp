// Fuzz target of the single-bus sensor commands through the command chain: the first input byte
// says whether a bus search runs (bit 0), the rest is the request text, run against the real
// sensor model and "/sensor.db" under a private root. Frames and pending bits are drained after
// each input; the model and the rows are emptied every 256 inputs so the lists stay short.
// replay-runs: 20000
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "app/mqtt_handle.h"
#include "app/app.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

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
    sensor_db_init();
    sensor_gloable_init();
}

void drain() {
    uint8_t buf[2048];
    uint16_t size = 0, sum = 0;
    uint8_t type = 0, flag = 0;
    while (uartTxFrameRead(buf, &size, &sum, &type) == FRAME_RING_OK && size) {
    }
    while (mqttTxFrameRead(buf, &size, &flag) == FRAME_RING_OK && size) {
    }
    mqtt_cmd_status_t who{};
    for (int i = 0; i < 16; ++i) mqtt_cmd_status_take(static_cast<uint16_t>(1u << i), &who);
}

void empty_now_and_then() {
    static unsigned n = 0;
    if (++n % 256) return;
    sensor_init();
    for (const char* t : {"sensorTable", "linkSensorTable", "linkStatus", "sensorMode", "dpidTable", "conditionTable",
                          "condIllumTable", "outputTable", "sensorParamer"})
        sqlite3_exec(sensorSql, (std::string("delete from ") + t).c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    mqttSearchBusFlag.store(data[0] & 1);
    bus_cmd_t.flag.store(1);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    MqttMessageHandle(12345, payload.c_str());
    mqttSearchBusFlag.store(0);
    drain();
    empty_now_and_then();
    return 0;
}
