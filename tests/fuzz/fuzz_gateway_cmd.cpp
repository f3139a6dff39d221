// Fuzz target of the gateway and system commands: the first input byte picks the command, the
// rest is the request text, run under the fuzz environment's private root with no command on
// PATH (nothing outside the root is ever run or changed). The factory reset (resetGateway without "data") is left out:
// it ends in a reboot.
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "fuzz_env.h"
#include "udp/udp.h"

namespace {

const int kCodes[] = {0, 49, 52, 53, 54, 55, 56, 57, 58, 69, 70, 101, 102, 103, 104};

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    gateway_db_init();
    // Many thousands of inputs write project rows: no disk flush for each.
    if (gwSql) sqlite3_exec(gwSql, "pragma synchronous = off;", nullptr, nullptr, nullptr);
    udp_program_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    if (code == 70 && !cJSON_GetObjectItem(root, "data")) {
        cJSON_Delete(root);
        return 0;
    }
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    mqtt_handle_gateway_cmd(3, root, cJSON_IsString(m) ? m : nullptr, msgid, "FUZZ", 0, code);
    cJSON_Delete(root);
    return 0;
}
