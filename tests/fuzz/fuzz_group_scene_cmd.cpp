// Fuzz target of the group and scene commands: the first input byte picks the command (addGroup
// to setGroupName, addScene to clearDaliGroupAndScene), the rest is the request text, run against
// a registry of gear on two channels and real group and scene databases under a private root.
// The deferred replies are drained after each input so that the bus-busy gate does not shut the
// later inputs out, and both models are checked for their invariants: one holder per DALI group
// or scene and no number beyond 15.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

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
    char tmpl[] = "/tmp/orv-fuzz-lightcmd-XXXXXX";
    if (mkdtemp(tmpl)) {
        g_root = tmpl;
        std::filesystem::create_directories(g_root + "/DALI/log");
        setenv("ORVANTIK_ROOT", g_root.c_str(), 1);
        atexit(remove_root);
    }
    frame_init();
    mqtt_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
    group_db_init();
    scene_gloable_init();
    for (uint16_t ch = 0; ch < 2; ++ch)
        for (uint16_t a = 0; a < 4; ++a) {
            device_infor_class d{};
            d.dt = 1;
            d.mDevType = static_cast<uint16_t>(DEV_TYPE_DIMMER + a % 3);
            d.mCode = device_mcode_by_type(d.mDevType);
            d.channel = ch;
            d.mDevAddr = a;
            insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
        }
    group_memory_init();
    // Each input writes the file; without waiting for the disk the run stays quick.
    if (sqlGrp) sqlite3_exec(sqlGrp, "pragma synchronous=off;", nullptr, nullptr, nullptr);
    if (sceneSql) sqlite3_exec(sceneSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
}

void check_model() {
    entry_lock_group();
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next) {
        uint32_t seen = 0;
        for (localGroup_t* e = t->DaliGroup; e; e = e->next) {
            if (e->daliGroupId > 15 || (seen >> e->daliGroupId) & 1u || !((t->daliGrpValid >> e->daliGroupId) & 1u))
                abort();
            seen |= 1u << e->daliGroupId;
        }
    }
    entry_unlock_group();
    entry_lock_scene();
    for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next) {
        uint32_t seen = 0;
        for (DaliVirtualScene_t* e = c->daliScene; e; e = e->next) {
            if (e->daliSceneId > 15 || (seen >> e->daliSceneId) & 1u || !((c->daliSceneFlag >> e->daliSceneId) & 1u))
                abort();
            seen |= 1u << e->daliSceneId;
        }
    }
    entry_unlock_scene();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 8 + data[0] % 13;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    if (code <= 13)
        mqtt_handle_group_cmd(3, root, cJSON_IsString(m) ? m : nullptr, msgid, "FUZZ", 0, code);
    else
        mqtt_handle_scene_cmd(3, root, cJSON_IsString(m) ? m : nullptr, msgid, "FUZZ", 0, code);
    cJSON_Delete(root);
    mqttSearchBusFlag.store(0);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    // The transmit ring is emptied so that it never fills up.
    uint8_t frame[256];
    uint16_t n = 0, sum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(frame, &n, &sum, &type) == 1) {
    }
    uint8_t flag = 0;
    while (mqttTxFrameRead(frame, &n, &flag) == 1) {
    }
    check_model();
    return 0;
}
