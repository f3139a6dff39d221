// Fuzz target: any bytes as a single-bus MCU reply or input event, through the real dispatcher
// and its program consumers into the registry's decoder, for a registry holding every device
// type. The first byte picks the reply code; the rest is the payload.
// replay-runs: 20000
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "app/app.h"
#include "dali/dali_dispatch.h"
#include "dali/uart.h"
#include "device/deviceDb.h"
#include "device/device.h"
#include "device/device_decode.h"

namespace {

bool set_up_registry() {
    if (device_db_open() != 0) return false;
    device_registry_init();
    const uint16_t types[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106,
                              0x201, 0x202, 0x300, 0x301, 0x302, 0x304};
    uint16_t addr = 0;
    for (uint16_t t : types) {
        device_infor_class d{};
        d.mDevType = t;
        d.mDevAddr = addr++;
        insert_device_db(d, device_paramer_t{}, device_data_class{}, 0);
    }
    device_infor_class multi{};
    multi.mDevType = 0x201;
    multi.mDevAddr = 0x0107;
    insert_device_db(multi, device_paramer_t{}, device_data_class{}, 0);
    gloable_device_init_finish = 1;
    entry_system_flag = 1;
    dali_dispatch_set_sinks(uart_dali_program_sinks());
    return true;
}

const uint16_t kCodes[] = {0x2101, 0x7091, 0x7092, 0x7003, 0x7004, 0x7005, 0x0103, 0x4103};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up_registry();
    if (!ready || size < 2) return 0;
    const uint16_t cmd = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    const size_t n = size - 1 > 64 ? 64 : size - 1;
    std::vector<uint8_t> f{static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd), 0, static_cast<uint8_t>(n)};
    f.insert(f.end(), data + 1, data + 1 + n);
    dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3);
    // The decoder itself with the reply kinds the dispatcher routes through other codes.
    const uint16_t direct[] = {0x70FF, 0x35FF};
    update_device_status_n(data[1], data + 1, static_cast<uint16_t>(n), static_cast<uint16_t>(n),
                           direct[data[0] & 1]);
    return 0;
}
