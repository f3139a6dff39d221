// Fuzz target of the single-bus TCP server's input: the first byte sets how the stream is cut
// into reads, the rest is what a client sends, run through the frame reader (with a small bound,
// so that dropped frames are common) and each frame through the command handler, against a
// registry of gear and input devices under a private root. The reader must hand only non-empty
// frames within the bound, never keep more than the bound, and never hand on a terminator inside
// a frame.
// replay-runs: 20000
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "group/group.h"
#include "scene/scene.h"
#include "tcp/tcp_frame.h"
#include "tcp/tcp_server.h"

namespace {

constexpr size_t kLimit = 2048;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_mx_base_init();
    group_gloable_init();
    scene_gloable_init();
    const uint16_t types[] = {0x0101, 0x0102, 0x0106, 0x0201, 0x0301};
    for (uint16_t i = 0; i < 5; ++i) fuzz_mx_add_device(types[i], i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 64;
    tcp_frame_reader reader(kLimit);
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        reader.feed(reinterpret_cast<const char*>(data + at), n, [](const char* text, size_t len) {
            if (len == 0 || len > kLimit || text[len] != '\0' || memmem(text, len, "endl\r\n", 6)) abort();
            tcp_handle_frame(1, text, len);
        });
        if (reader.kept() > kLimit) abort();
    }
    fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainSensor | kDrainDeviceBus | kDrainReplyStates);
    return 0;
}
