// Fuzz target of the MCU frame dispatcher: any bytes as a frame handed in by the parse thread
// and by the receiver's update road. The first two input bytes steer the frame towards the
// codes the dispatcher knows and towards a declared length near the real one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "dali/dali_dispatch.h"
#include "device/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint16_t codes[] = {0x0103, 0x1201, 0x1207, 0x1208, 0x1301, 0x2000, 0x2002, 0x2009,
                                     0x2101, 0x2201, 0x3000, 0x3002, 0x3004, 0x5001, 0x5002, 0x5101,
                                     0x5102, 0xFE82, 0xFE12, 0x0301};
    constexpr size_t ncodes = sizeof codes / sizeof codes[0];
    gloable_device_init_finish = 1;
    if (size < 2) {
        dali_cmd_handle(size ? data : nullptr, static_cast<uint16_t>(size));
        return 0;
    }
    std::vector<uint8_t> frame(data + 2, data + size);
    if (frame.size() > 0xFFFF) frame.resize(0xFFFF);
    if (data[0] < 2 * ncodes && frame.size() >= 2) {
        uint16_t code = codes[data[0] % ncodes];
        frame[0] = static_cast<uint8_t>(code >> 8);
        frame[1] = static_cast<uint8_t>(code);
    }
    if (data[1] < 128 && frame.size() >= 4) {
        int n = static_cast<int>(frame.size()) - 4 + (data[1] % 9) - 4;
        if (n < 0) n = 0;
        frame[2] = static_cast<uint8_t>(n >> 8);
        frame[3] = static_cast<uint8_t>(n);
    }
    // Exactly the frame's bytes on the heap, so a read past them is caught.
    std::vector<uint8_t> exact(frame);
    const uint8_t* p = exact.empty() ? nullptr : exact.data();
    uint16_t len = static_cast<uint16_t>(exact.size());
    dali_cmd_handle(p, len);
    if (p) dali_mcu_ota_receive_frame(p, len);
    return 0;
}
