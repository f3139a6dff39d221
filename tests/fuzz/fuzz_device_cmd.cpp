// Fuzz target of the device commands: the first input byte picks the command (delDev, readDev,
// writeDev, getDevParam, setDevParam, setDevName), the rest is the request text, run against a
// registry of a few gear under a private root. The deferred replies are drained after each input
// so that the bus-busy gate does not shut the later inputs out.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_device_registry_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    fuzz_restock_gear();
    const int code = 2 + data[0] % 6;
    fuzz_request req(data, size);
    if (!req.root) return 0;
    mqtt_handle_device_cmd(3, req.root.get(), req.msg_id, req.msgid, "FUZZ", 0, code);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    return 0;
}
