// Fuzz target of the single-bus command chain: the input is one command payload from a client
// that has gone (its replies reach nobody), with and without a running MCU update.
// replay-runs: 20000

#include <cstdint>
#include <string>

#include "app/mqtt_handle.h"
#include "dali/dali_cmd.h"
#include "fuzz_env.h"
#include "fuzz_mx_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    gDaliCmdFlagObj.upgradeMcuFlag.store(data[0] == 0xFF ? 1 : 0);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz_mx_dispatch(12345, payload);
    gDaliCmdFlagObj.upgradeMcuFlag.store(0);
    return 0;
}
