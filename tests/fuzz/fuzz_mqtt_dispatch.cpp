// Fuzz target of the whole command dispatcher: the input is the text of one command as it comes
// off the command topic, run through MqttMessageHandle (every command name, searchDev included)
// against a registry of a few gear under a private root. Replies go to client 0, which sends
// nothing; deferred replies are drained after each input so the bus-busy gate does not shut the
// later inputs out.
#include <cstdint>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "mqttServer/mqtt_report.h"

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
    fuzz_restock_gear();
    std::string text(reinterpret_cast<const char*>(data), size);
    MqttMessageHandle(0, text.c_str(), 0);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    return 0;
}
