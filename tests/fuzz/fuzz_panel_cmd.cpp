// Fuzz target of the panel commands: the first input byte picks the command (addPanelObj to
// getPanelArg), the rest is the request text, run against gear on one channel, a group, and a
// real panel database under a private root. After each command the request's panel, key and
// event (as far as it names them) are pressed through the key-event engine, so the stored tree
// is exercised as well; the tree is checked to hold no empty gateway entry.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "panel/panel.h"
#include "scene/scene.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("ORVANTIK_TEST_PANEL_DEL_WAIT_US", "0", 1);
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "001A2B3C4D5E");
    fuzz_registry_init();
    group_db_init();
    scene_gloable_init();
    fuzz_add_gear(0, 4, 3);
    group_memory_init();
    panel_gloable_init();
    if (panelSql) sqlite3_exec(panelSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
}

void check_model() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    for (panel_t* p = panel_public.panel; p; p = p->next)
        for (panelKey_t* k = p->panelKey; k; k = k->next)
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next)
                for (gw_obj_t* g = e->gw_obj; g; g = g->next)
                    if (!g->panel_device) abort();
}

int num(const cJSON* o, const char* key) {
    const cJSON* it = o ? cJSON_GetObjectItem(o, key) : nullptr;
    return cJSON_IsNumber(it) && it->valuedouble >= 0 && it->valuedouble < 65536 ? static_cast<int>(it->valuedouble) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 31 + data[0] % 5;
    fuzz_request req(data, size);
    cJSON* root = req.root.get();
    if (!root) return 0;
    mqtt_handle_panel_cmd(3, root, req.msg_id, req.msgid, "001A2B3C4D5E", 0, code);
    // The same panel, key and event through the engine, as a local and as a relayed event.
    const cJSON* dt = cJSON_GetObjectItem(root, "devType");
    const cJSON* d = cJSON_GetObjectItem(root, "data");
    panel_t p{};
    p.devType = cJSON_IsString(dt) && dt->valuestring ? static_cast<uint16_t>(strtoul(dt->valuestring, nullptr, 16)) : 0;
    p.channel = static_cast<uint16_t>(num(root, "channel"));
    p.address = static_cast<uint8_t>(num(root, "address"));
    panelKey_t k{};
    k.keyNo = static_cast<uint8_t>(num(d, "keyNo"));
    pane_dpid_t e{};
    e.dpid = static_cast<uint8_t>(num(d, "dpid"));
    e.value = static_cast<uint8_t>(size);
    e.mode = static_cast<int16_t>(num(root, "mode"));
    panel_action_handle(p, k, e, 0, 1);
    panel_action_handle(p, k, e, static_cast<uint16_t>(num(root, "udpDpid")), static_cast<uint8_t>(2 + data[0] % 5));
    check_model();
    fuzz_drain_rings();
    return 0;
}
