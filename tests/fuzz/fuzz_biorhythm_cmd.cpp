// Fuzz target of the circadian-schedule commands: the first input byte picks the command
// (addBiorhythm to writeBiorhythmNode), the rest is the request text, run against a real
// biorhythm.db under a private root with gear and a group on channel 0. After each command the
// route runs at two local times and every target is held and released, so whatever the request
// stored is driven as well; the registry is checked to be a sound circular list.
// replay-runs: 20000
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "group/group.h"
#include "group/groupDb.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "001A2B3C4D5E");
    fuzz_registry_init();
    fuzz_add_gear(0, 3, 2);
    group_memory_init();
    public_blg_rhm_init();
    if (rhythmSql) sqlite3_exec(rhythmSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
}

void check_model() {
    std::lock_guard<std::mutex> lk(public_blg_rhm.mutex);
    device_blg_rhm_t* head = public_blg_rhm.device_blg_rhm;
    if (!head) abort();
    int n = 0;
    for (device_blg_rhm_t* t = head->node_device.next; t != head; t = t->node_device.next) {
        if (t->node_device.next->node_device.prev != t) abort();
        int nodes = 0;
        for (blg_rhm_node_t* p = t->blg_rhm_node; p; p = p->next) {
            if (p->next && p->next->nodeId <= p->nodeId) abort();  // ordered, one per id
            ++nodes;
        }
        if (nodes != t->node_num) abort();
        ++n;
    }
    if (n != public_blg_rhm.deviceNum) abort();
}

// Keeps the stored schedules small, so later inputs stay fast.
void trim() {
    if (public_blg_rhm.deviceNum <= 32) return;
    biorhythm_drop();
    if (rhythmSql) sqlite3_exec(rhythmSql, "delete from nodeInfortable; delete from manualHoldTable;", nullptr, nullptr, nullptr);
    public_blg_rhm_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 42 + data[0] % 6;
    fuzz_request req(data, size);
    if (!req.root) return 0;
    mqtt_handle_biorhythm_cmd(0, req.root.get(), req.msg_id, req.msgid, 0, code);
    // 29 March 2026 around the skipped hour, then a later step.
    const time_t t = 1774745999 + data[0];
    bilogical_rhythm_route_at(t);
    bilogical_rhythm_route_at(t + 901);
    biorhythm_suspend_device_today_at(DEV_TYPE_DIMMER, 0, data[0] % 3, t);
    biorhythm_set_sensor_hold(DEV_TYPE_CHANNEL_ALL, 0, 0, 0x1983, 1);
    bilogical_rhythm_route_at(t + 1802);
    biorhythm_set_sensor_hold(DEV_TYPE_CHANNEL_ALL, 0, 0, 0, 0);
    check_model();
    trim();
    fuzz_drain_rings();
    return 0;
}
