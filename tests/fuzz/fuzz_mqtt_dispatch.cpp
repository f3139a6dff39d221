// Fuzz target of the whole command dispatcher: the input is the text of one command as it comes
// off the command topic, run through MqttMessageHandle (every command name, searchDev included)
// against a registry of a few gear under a private root. Replies go to client 0, which sends
// nothing; deferred replies are drained after each input so the bus-busy gate does not shut the
// later inputs out.
#include <cstdint>
#include <string>

#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "fuzz_env.h"
#include "mqttServer/mqtt_report.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    deviceBusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
}

void restock() {
    if (get_channel_device_sum(0) >= 3) return;
    for (uint16_t a = 0; a < 3; ++a) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = static_cast<uint16_t>(DEV_TYPE_DIMMER + a);
        d.mCode = device_mcode_by_type(d.mDevType);
        d.mDevAddr = a;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    restock();
    std::string text(reinterpret_cast<const char*>(data), size);
    MqttMessageHandle(0, text.c_str(), 0);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    return 0;
}
