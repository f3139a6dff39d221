// Fuzz target of the single-bus scene commands through the command chain: the first input byte
// sets the bus state (bit 0 a search runs, bit 1 a scene addition waits), the rest is the request
// text, run against a registry of a few lamps and a real scene database under a private root.
// After each input the rings and deferred replies are drained and the scene model is checked:
// flag bits and DALI entries agree, no number beyond 15, and no scene holds two numbers or is
// DALI and virtual at once.
// replay-runs: 20000
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/app.h"
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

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
    group_gloable_init();
    scene_gloable_init();
    entrySystemFlag.store(1);
    const uint16_t types[] = {0x0101, 0x0102, 0x0104, 0x0106};
    for (uint16_t i = 0; i < 4; ++i) fuzz_mx_add_device(types[i], i);
}

void drain() { fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainSensor | kDrainDeviceBus | kDrainReplyStates); }

void check_model() {
    entry_lock_scene();
    for (const auto& lc : scene_public.localChannelScene) {
        std::set<int> numbers, ids;
        for (const auto& e : lc.daliScene) {
            if (e.daliSceneId > 15 || !numbers.insert(e.daliSceneId).second || !ids.insert(e.scene_id).second ||
                !((lc.daliSceneFlag >> e.daliSceneId) & 1u))
                abort();
        }
        if (static_cast<size_t>(__builtin_popcount(lc.daliSceneFlag)) != lc.daliScene.size()) abort();
        for (const auto& e : lc.virtualScene)
            if (!ids.insert(e.scene_id).second) abort();
    }
    entry_unlock_scene();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    mqttSearchBusFlag.store(data[0] & 1);
    if (data[0] & 2) mqtt_cmd_status_store(mqttCmdAddScene, 9, "m", 0, 1);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz_mx_dispatch(12345, payload);
    mqtt_cmd_status_route();
    mqttSearchBusFlag.store(0);
    drain();
    check_model();
    return 0;
}
