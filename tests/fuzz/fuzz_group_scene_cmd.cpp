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

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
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

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_registry_init();
    group_db_init();
    scene_gloable_init();
    for (uint16_t ch = 0; ch < 2; ++ch) fuzz_add_gear(ch, 4, 3);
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
    fuzz_request req(data, size);
    if (!req.root) return 0;
    if (code <= 13)
        mqtt_handle_group_cmd(3, req.root.get(), req.msg_id, req.msgid, "FUZZ", 0, code);
    else
        mqtt_handle_scene_cmd(3, req.root.get(), req.msg_id, req.msgid, "FUZZ", 0, code);
    mqttSearchBusFlag.store(0);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    fuzz_drain_rings();
    check_model();
    return 0;
}
