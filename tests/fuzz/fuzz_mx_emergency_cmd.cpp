// Fuzz target of the single-bus emergency commands through the command chain: the input is the
// request text, run against a model of two online units in one group under a private root.
// The model is rebuilt and the queued frames drained after each input, so that every input
// starts from the same state.
// replay-runs: 20000
#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "emergency/emergency.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    frame_init();
    public_emergency_init();
    emergency_db_init();
}

void restock() {
    public_emergency_clear(public_emergency);
    const uint16_t members[] = {0, 1};
    dali_emergency_online_device_add(public_emergency, 0, 0);
    dali_emergency_online_device_add(public_emergency, 0, 1);
    dali_emergency_group_create(public_emergency, 0, 3, members, 2);
}

void drain() {
    uint8_t buf[2048];
    uint16_t size = 0, sum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(buf, &size, &sum, &type) == FRAME_RING_OK && size) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    restock();
    std::string payload(reinterpret_cast<const char*>(data), size);
    fuzz_mx_dispatch(12345, payload);
    drain();
    return 0;
}
