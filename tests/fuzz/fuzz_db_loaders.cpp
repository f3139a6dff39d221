// Fuzz target of the SQLite loaders run at start-up: the first byte picks the database
// (device.db, devParamer.db, gateway.db), the rest is the file's bytes. The
// file is written under a private root, opened afresh and loaded as the start-up loads it: a
// damaged or hostile file must never crash the program.
// replay-runs: 2000

#include <sqlite3.h>

#include <cstdint>

#include "board/board.h"
#include "board/boardDb.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "fuzz_env.h"

namespace {

void reopen(sqlite3** handle, const char* abs, const uint8_t* data, size_t size) {
    if (*handle) sqlite3_close_v2(*handle);
    *handle = nullptr;
    fuzz_env_write(abs, data, size);
    remove((fuzz_env_root() + abs + "-journal").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        ready = true;
        deviceBusFrameInit();
        sensor_frame_init();
        public_bus_device_init();
    }
    if (size == 0) return 0;
    const uint8_t* file = data + 1;
    size_t n = size - 1;
    switch (data[0] % 3) {
    case 0:
        reopen(&devSql, "/DALI/device.db", file, n);
        device_sql_init();
        break;
    case 1:
        reopen(&paramerSql, "/DALI/devParamer.db", file, n);
        dev_paramer_db_init();
        clear_device_all_cache(0, 0);
        break;
    default:
        reopen(&gwSql, "/DALI/gateway.db", file, n);
        gateway_db_open_and_load();
        load_gateway_sn_from_db();
        break;
    }
    return 0;
}
