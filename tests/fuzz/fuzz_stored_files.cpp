// Fuzz target of the four-channel program's files read at start-up: the first byte picks the
// file (gwBus.json, EableDebug.json, tzConfig), the rest is its content, written under a private
// root and loaded as the start-up loads it.
// replay-runs: 20000

#include <cstdint>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
    case 0:
        fuzz_env_write("/DALI/gwBus.json", data + 1, size - 1);
        gatewayExeNameInit();
        break;
    case 1:
        fuzz_env_write("/DALI/EableDebug.json", data + 1, size - 1);
        debug_init();
        break;
    default:
        fuzz_env_write("/DALI/tzConfig", data + 1, size - 1);
        get_system_timezone();
        break;
    }
    return 0;
}
