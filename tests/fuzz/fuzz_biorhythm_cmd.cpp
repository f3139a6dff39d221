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
#include <string>

#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "fuzz_env.h"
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
    frame_init();
    mqtt_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
    for (uint16_t a = 0; a < 3; ++a) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = static_cast<uint16_t>(DEV_TYPE_DIMMER + a % 2);
        d.mCode = device_mcode_by_type(d.mDevType);
        d.mDevAddr = a;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
    }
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

void drain() {
    uint8_t frame[256];
    uint16_t n = 0, sum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(frame, &n, &sum, &type) == 1) {
    }
    uint8_t flag = 0;
    while (mqttTxFrameRead(frame, &n, &flag) == 1) {
    }
    while (deviceBusFrameRead(frame, &n) == 1) {
    }
    while (deviceStatusFrameRead(frame, &n) == 1) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 42 + data[0] % 6;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    mqtt_handle_biorhythm_cmd(0, root, cJSON_IsString(m) ? m : nullptr, msgid, 0, code);
    cJSON_Delete(root);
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
    drain();
    return 0;
}
