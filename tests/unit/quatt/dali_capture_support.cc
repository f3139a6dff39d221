// Capture of the command layer's frames (see dali_capture_support.h).
#include "dali_capture_support.h"

#include <cstdint>
#include <cstdio>

#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "platform/effect_hold.h"

namespace {

// One captured frame: queued is true for the transmit queue and false for a direct write.
struct Sent {
    bool queued;
    std::string text;
};
std::vector<Sent> g_sent;

// The two bytes at offset 4 give the payload length n, and the payload starts at offset 6. Its
// second byte is printed before the colon and the rest after it: n = 4 with payload 00 01 0A FE
// gives "01: 0A FE".
std::string describe(const uint8_t* f, uint16_t size) {
    if (size < 12) return "short";
    const int n = (f[4] << 8) | f[5];
    char b[4];
    snprintf(b, sizeof b, "%02X", f[7]);
    std::string s = std::string(b) + ":";
    for (int i = 2; i < n; ++i) {
        snprintf(b, sizeof b, " %02X", f[6 + i]);
        s += b;
    }
    return s;
}
int cap_write(const uint8_t* f, uint16_t size) {
    g_sent.push_back({false, describe(f, size)});
    return size;
}
int cap_write_src(const uint8_t* f, uint16_t size, uint8_t) { return cap_write(f, size); }
int cap_tx(const uint8_t* f, uint16_t size, uint16_t, uint8_t) {
    // Like the transmit ring it stands for: a frame of a change not yet stored waits for it.
    Sent s{true, describe(f, size)};
    // Each frame is recorded once, either by the deferred call, which carries its own copy, or at
    // once when the hold does not take it.
    if (!effect_hold_defer([s] { g_sent.push_back(s); })) g_sent.push_back(s);
    return FRAME_RING_OK;
}
// Filled by position, so the entries must follow the member order of dali_cmd_ops_t.
const dali_cmd_ops_t kCapture{cap_write, cap_write_src, cap_tx, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

void dali_capture(bool on) {
    dali_cmd_ops_set(on ? &kCapture : nullptr);
    // Cleared on switching off as well, so frames not fetched by then are gone.
    g_sent.clear();
}

std::vector<std::string> dali_captured(bool with_lane) {
    std::vector<std::string> out;
    for (const auto& s : g_sent) out.push_back(with_lane ? (s.queued ? "Q " : "D ") + s.text : s.text);
    // Fetching empties the capture, so the next call returns just what was sent in between.
    g_sent.clear();
    return out;
}
