// Fuzz target of the single-bus circadian schedule commands through the command chain: the first
// three input bytes give the local time of a route pass (hour, minute, second, taken modulo) and
// the bus-search flag (bit 7 of the first), the rest is the request text. Each input runs the
// request, then a route pass, against the real schedule database under a private root; the
// frames and reports are drained, and the registry starts over every few hundred inputs so the
// database stays small.
// replay-runs: 20000
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/app.h"
#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "dali/frame_ring.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"
#include "platform/paths.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    frame_init();
    mqtt_frame_init();
    entrySystemFlag.store(1);
    public_blg_rhm_init();
}

void drain() { fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainReportStatus); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 3) return 0;
    static int runs = 0;
    if (++runs % 500 == 0) {
        biorhythm_reset_for_test();
        std::remove(plat_path("/biorhythm.db").c_str());
        public_blg_rhm_init();
    }
    mqttSearchBusFlag.store(data[0] >> 7);
    std::string payload(reinterpret_cast<const char*>(data + 3), size - 3);
    fuzz_mx_dispatch(12345, payload);
    struct tm local{};
    local.tm_hour = (data[0] & 0x7F) % 24;
    local.tm_min = data[1] % 60;
    local.tm_sec = data[2] % 60;
    local.tm_wday = data[1] % 7;
    local.tm_yday = data[2] % 366;
    bilogical_rhythm_route_at(local);
    mqttSearchBusFlag.store(0);
    drain();
    return 0;
}
