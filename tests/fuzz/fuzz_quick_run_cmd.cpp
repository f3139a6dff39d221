// Fuzz target of the one-click run commands: the first input byte picks the command
// (addOneClickExe to setOneClickExeName), the rest is the request text, run against gear on one
// channel and a real run database under a private root. After each command the runs are ticked
// and a control of the request's first object goes through the external stop, so stored runs are
// driven as well; the list is checked to stay consistent.
// replay-runs: 20000
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/mqtt_quick_run_cmd.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "fuzz_env.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "mqttServer/mqtt_report.h"
#include "quickRun/quickRun_quatt.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "001A2B3C4D5E");
    frame_init();
    mqtt_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
    group_db_init();
    for (uint16_t a = 0; a < 3; ++a) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = static_cast<uint16_t>(DEV_TYPE_DIMMER + a);
        d.mCode = device_mcode_by_type(d.mDevType);
        d.mDevAddr = a;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
    }
    group_memory_init();
    quickRun_gloable_init();
}

void check_list() {
    pthread_mutex_lock(&public_quick_run.mutex);
    for (const quick_run_t* r = public_quick_run.head; r; r = r->next) {
        uint16_t objs = 0, states = 0;
        for (const quick_run_obj_t* o = r->quick_run_obj; o; o = o->next) ++objs;
        for (const quick_run_runtime_t* s = r->runtime; s; s = s->next) ++states;
        if (objs != r->number || objs == 0 || (r->runtime && states != objs) || r->name[63] != 0 || r->mode[7] != 0) abort();
    }
    pthread_mutex_unlock(&public_quick_run.mutex);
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
}

int num(const cJSON* o, const char* key) {
    const cJSON* it = cJSON_IsObject(o) ? cJSON_GetObjectItem(o, key) : nullptr;
    return cJSON_IsNumber(it) && it->valuedouble >= 0 && it->valuedouble < 65536 ? static_cast<int>(it->valuedouble) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 59 + data[0] % 6;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    mqtt_handle_quick_run_cmd(0, root, cJSON_IsString(m) ? m : nullptr, msgid, 0, code);
    for (int i = 0; i < 3; ++i) quickRunRoute();
    const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "data"), 0);
    device_infor_class ctl{};
    const cJSON* t = cJSON_IsObject(d) ? cJSON_GetObjectItem(d, "devType") : nullptr;
    ctl.mDevType = cJSON_IsString(t) && t->valuestring ? static_cast<uint16_t>(strtoul(t->valuestring, nullptr, 16)) : 0;
    ctl.channel = static_cast<uint16_t>(num(d, "channel"));
    ctl.mDevAddr = static_cast<uint16_t>(num(d, "address"));
    quickRunPauseObjByControl(ctl, 1u << (data[0] % 16), static_cast<uint8_t>(data[0] % 13));
    cJSON_Delete(root);
    check_list();
    drain();
    return 0;
}
