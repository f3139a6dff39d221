// Fuzz target of the single-bus sensor commands through the command chain: the first input byte
// says whether a bus search runs (bit 0), the rest is the request text, run against the real
// sensor model and "/sensor.db" under a private root. Frames and pending bits are drained after
// each input; the model and the rows are emptied every 256 inputs so the lists stay short.
// replay-runs: 20000
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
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
    fuzz_mx_base_init();
    sensor_db_init();
    sensor_gloable_init();
}

void drain() { fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainReplyStates); }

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
    fuzz_mx_dispatch(12345, payload);
    mqttSearchBusFlag.store(0);
    drain();
    empty_now_and_then();
    return 0;
}
