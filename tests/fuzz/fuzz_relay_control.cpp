// Fuzz target of the RS-485/CAN short control format: a message is a control when it holds the
// header and the control-block bytes its property uses, it is that long, and the parse reflects it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "board/rs485.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    relay_control_t c;
    const size_t n = relay_control_parse(data, size, &c);
    if (n == 0) return 0;
    static const size_t kUsed[8] = {1, 6, 3, 5, 25, 0, 0, 7};  // properties 20..27
    if (size < 8 || data[6] < 20 || data[6] > 27 || kUsed[data[6] - 20] == 0) abort();
    if (n != 7 + kUsed[data[6] - 20] || n > size || c.dpid == 0) abort();
    if (c.device.channel != (data[0] << 8 | data[1]) || c.device.mDevType != (data[2] << 8 | data[3]) ||
        c.device.mDevAddr != data[4])
        abort();
    if (std::memcmp(c.data, data + 7, n - 7) != 0) abort();
    return 0;
}
