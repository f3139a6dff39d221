// Fuzz target of the single-bus panel commands through the command chain, against a registry
// with a lamp and a panel device and a real panel database under a private root. After each
// command the request's panel, key and event (as far as it names them) go through the key-event
// engine as a bus event and as a relayed one (relays go nowhere), so the stored tree is walked
// too; the tree must hold no empty gateway object. Every 64 inputs the tree and the file are
// emptied, so the inputs do not pile up.
// replay-runs: 20000
#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "panel/panel.h"
#include "platform/owners.h"

namespace {

void no_relay(const std::string&) {}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("ORVANTIK_TEST_PANEL_DEL_WAIT_US", "0", 1);
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "001A2B3C4D5E");
    fuzz_mx_base_init();
    fuzz_mx_add_device(0x0101, 1);
    fuzz_mx_add_device(0x0304, 5);
    panel_gloable_init();
    if (panelSql) sqlite3_exec(panelSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
    panel_relay_sink_set(no_relay);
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

void drain() { fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainSensor); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    static int inputs = 0;
    if (++inputs % 64 == 0) {
        panel_model_clear();
        for (const char* t : {"panelTable", "keyTable", "dpidTable", "objTable", "panelParamerTable"})
            sqlite3_exec(panelSql, (std::string("delete from ") + t).c_str(), nullptr, nullptr, nullptr);
    }
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz_mx_dispatch(12345, text);
    cjson_ptr root(cJSON_Parse(text.c_str()));
    if (root) {
        const cJSON* r = root.get();
        const cJSON* dt = cJSON_GetObjectItem(r, "devType");
        const cJSON* d = cJSON_GetObjectItem(r, "data");
        panel_t p{};
        p.devType = cJSON_IsString(dt) && dt->valuestring ? static_cast<uint16_t>(strtoul(dt->valuestring, nullptr, 16))
                                                          : 0;
        p.channel = static_cast<uint16_t>(num(r, "channel"));
        p.address = static_cast<uint16_t>(num(r, "address"));
        const cJSON* sn = cJSON_GetObjectItem(r, "gwSn");
        snprintf(p.gwSn, sizeof p.gwSn, "%s", cJSON_IsString(sn) && sn->valuestring ? sn->valuestring : "");
        panelKey_t k{};
        k.keyNo = static_cast<uint8_t>(num(d, "keyNo"));
        pane_dpid_t e{};
        e.dpid = static_cast<uint8_t>(data[0] % 6);
        e.value = static_cast<uint8_t>(size);
        panel_action_handle(p, k, e, 0, PANEL_CONTRL_BY_DEVICE);
        panel_action_handle(p, k, e, static_cast<uint16_t>(data[0] * 257), static_cast<uint8_t>(2 + data[0] % 5));
    }
    check_model();
    drain();
    return 0;
}
