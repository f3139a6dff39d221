// Fuzz target of the reply and event decoder and of the report composer: any bytes as a bus
// reply or input event for a registry holding every device type, and as a report record. The
// first bytes steer the reply code, channel, address byte and extra parameter.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/device_decode.h"
#include "device/device_report.h"

namespace {

void fill_registry() {
    board_common_infor.boardBusType = 4;
    public_bus_device_init();
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    const uint16_t gear[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106};
    const uint16_t inputs[] = {0x201, 0x202, 0x300, 0x301, 0x302, 0x304, 0x306, 0x308};
    for (uint16_t ch : {0, 1, 6}) {
        uint16_t addr = 0;
        for (uint16_t t : gear) {
            device_infor_class d{};
            d.dt = 1;
            d.mDevType = t;
            d.channel = ch;
            d.mDevAddr = addr++;
            insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
        }
        for (uint16_t t : inputs) {
            device_infor_class d{};
            d.dt = 2;
            d.mDevType = t;
            d.channel = ch;
            d.mDevAddr = addr;
            d.instanceNo = static_cast<uint8_t>(t == 0x304 ? 255 : 0);
            insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
            ++addr;
        }
    }
    gloable_device_init_finish = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fill_registry(), true);
    (void)ready;
    // The serial read rewrites the parameter database, which this target does not open.
    static const uint16_t codes[] = {0x2000, 0x2009, 0x2101, 0x2201, 0x35FE, 0x35FF, 0x3000, 0x3004,
                                     0x0103, 0x0300, 0x0301, 0x030E, 0x0311, 0x0316, 0x0330, 0x0334,
                                     0x0338, 0x033C, 0x1234};
    constexpr size_t ncodes = sizeof codes / sizeof codes[0];
    if (size < 4) {
        report_device_status_iot(size ? const_cast<uint8_t*>(data) : nullptr, static_cast<uint8_t>(size));
        return 0;
    }
    uint16_t cmd = codes[data[0] % ncodes];
    uint8_t channel = static_cast<uint8_t>(data[1] % 8);
    uint32_t word = static_cast<uint32_t>(channel) << 16 | data[2];
    // Exactly the payload's bytes on the heap, so a read past them is caught.
    std::vector<uint8_t> payload(data + 4, data + size);
    update_device_status_checked(word, payload.empty() ? nullptr : payload.data(), payload.size(), data[3], cmd);
    // The same bytes as a report record (at most the ring's record size).
    std::vector<uint8_t> rec(data, data + (size < 128 ? size : 128));
    report_device_status_iot(rec.data(), static_cast<uint8_t>(rec.size()));
    return 0;
}
