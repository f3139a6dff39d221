// Fuzz target: bytes from the MCU through the single-bus receive state machine and every
// completed frame into the reply dispatcher (with a consumer table that accepts everything).
#include <cstddef>
#include <cstdint>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "dali/dali_dispatch.h"
#include "dali/mcu_frame.h"

namespace {
const mcu_start_pair kPairs[] = {{0xA2, 0x2A}, {0xA4, 0x4A}, {0xA8, 0x8A}};
const mcu_rx_policy kPolicy{kPairs, 3, 2, 127, true, true};

dali_dispatch_state_t g_state{};
const dali_dispatch_sinks_t kSinks = [] {
    dali_dispatch_sinks_t s{};
    s.update_status = [](uint32_t, const uint8_t* data, uint16_t parm, uint16_t) {
        device_status_bak_t b{};
        b.bakType = static_cast<uint16_t>(parm % 6);
        b.value[0] = data[0];
        return b;
    };
    s.get_sn = [](uint16_t, char* sn, uint8_t) {
        sn[0] = 0;
        return 1;
    };
    s.emergency_answer = [](const dali_emergency_answer_t& a) {
        dali_emergency_fields_t u{};
        dali_emergency_apply(u, a);
        return true;
    };
    s.state = [] { return g_state; };
    return s;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dali_dispatch_set_sinks(&kSinks);
    if (size == 0) return 0;
    g_state = dali_dispatch_state_t{static_cast<uint8_t>(data[0] % 3), static_cast<uint8_t>(data[0] >> 7), 0, 0, 0,
                                    1};
    mcu_rx_t rx;
    for (size_t i = 1; i < size; ++i) {
        const mcu_rx_event ev = mcu_rx_feed(rx, kPolicy, data[i]);
        if (ev.kind == mcu_rx_event::FRAME) dali_cmd_deal(ev.frame, ev.size, 3);
    }
    // Raw frames straight into the dispatcher as well, lengths as they come.
    dali_cmd_deal(data + 1, static_cast<uint16_t>(size - 1 > 1500 ? 1500 : size - 1), 3);
    return 0;
}
