// Fuzz target of the gateway and system commands: the first input byte picks the command, the
// rest is the request text, run under the fuzz environment's private root with no command on
// PATH (nothing outside the root is ever run or changed). The factory reset (resetGateway without "data") is left out:
// it ends in a reboot.
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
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
    fuzz_request req(data, size);
    if (!req.root) return 0;
    if (code == 70 && !cJSON_GetObjectItem(req.root.get(), "data")) return 0;
    mqtt_handle_gateway_cmd(3, req.root.get(), req.msg_id, req.msgid, "FUZZ", 0, code);
    return 0;
}
