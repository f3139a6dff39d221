// Fuzz target of the device commands: the first input byte picks the command (delDev, readDev,
// writeDev, getDevParam, setDevParam, setDevName), the rest is the request text, run against a
// registry of a few gear under a private root. The deferred replies are drained after each input
// so that the bus-busy gate does not shut the later inputs out.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"

namespace {

std::string g_root;

void remove_root() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/orv-fuzz-devcmd-XXXXXX";
    if (mkdtemp(tmpl)) {
        g_root = tmpl;
        std::filesystem::create_directories(g_root + "/DALI/log");
        setenv("ORVANTIK_ROOT", g_root.c_str(), 1);
        atexit(remove_root);
    }
    deviceBusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
}

// The registry's gear comes back after a delete, so later inputs still find devices.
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
    if (size < 1) return 0;
    restock();
    const int code = 2 + data[0] % 6;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    mqtt_handle_device_cmd(3, root, cJSON_IsString(m) ? m : nullptr, msgid, "FUZZ", 0, code);
    cJSON_Delete(root);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    return 0;
}
