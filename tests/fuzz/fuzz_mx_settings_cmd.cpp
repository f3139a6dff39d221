// Fuzz target of the single-bus automation, one-touch sequence, gateway settings and upload commands:
// the first input byte picks the command, the rest is the request object (its "cmd" replaced),
// run through the command chain against real rule, sequence and gateway databases under a
// private root, from a client that has gone. After each command the rule and sequence lists are
// checked to stay consistent.
// replay-runs: 20000
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/app_shared.h"
#include "app/mqtt_handle.h"
#include "automation/automation.h"
#include "board/board.h"
#include "fuzz_env.h"
#include "fuzz_mx_cmd.h"
#include "platform/owners.h"
#include "quickRun/quickRun.h"

namespace {

const char* const kCmds[] = {
    "createAutomation", "delAutomateById", "setAutomateName", "setAutomate", "getAutomate", "readAutomate",
    "addOneClickExe", "getOneClickExe", "readOneClickExe", "deleteOneClickExe", "enableOneClickExe",
    "setOneClickExeName", "setGatewayName", "createDummyDev", "updateTimeZone", "getTimeZone", "setGwIpInfor",
    "getGwIpInfor", "setGatewayPoll", "getGatewayPoll", "setGatewayEnergyGather", "getGatewayEnergyGather",
    "otaLocalUpgrade"};

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "02112233445C");
    gateway_db_init();
    quickRun_gloable_init();
    automation_init();
}

void check_lists() {
    pthread_mutex_lock(&automation_public.mutex);
    for (const automation_t* a = automation_public.m_automation; a; a = a->next)
        if (a->id < 0 || a->name[63] != 0) abort();
    pthread_mutex_unlock(&automation_public.mutex);
    pthread_mutex_lock(&public_quick_run.mutex);
    for (const quick_run_t* r = public_quick_run.head; r; r = r->next) {
        uint16_t objs = 0;
        for (const quick_run_obj_t* o = r->quick_run_obj; o; o = o->next) ++objs;
        if (objs != r->number || objs == 0 || !r->cycleData || r->name[63] != 0 || r->mode[7] != 0) abort();
    }
    pthread_mutex_unlock(&public_quick_run.mutex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_once();
    const char* cmd = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
    cjson_ptr root(cJSON_ParseWithLength(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!root || !cJSON_IsObject(root.get())) root.reset(cJSON_CreateObject());
    if (!root) return 0;
    cJSON_DeleteItemFromObject(root.get(), "cmd");
    cJSON_AddStringToObject(root.get(), "cmd", cmd);
    char* text = cJSON_PrintUnformatted(root.get());
    if (!text) return 0;
    fuzz_mx_dispatch(12345, text);
    cJSON_free(text);
    check_lists();
    return 0;
}
