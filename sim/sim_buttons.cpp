// Push-button presses of DALI-2 input devices (IEC 62386-301 event codes) turned into the
// events the instance reports.
#include <chrono>
#include <thread>
#include <vector>

#include "sim/sim_mcu.h"

namespace orvsim {

namespace {

// Event codes and the filter bit that lets each through.
enum : uint8_t {
    EV_RELEASED = 0x00,
    EV_PRESSED = 0x01,
    EV_SHORT = 0x02,
    EV_DOUBLE = 0x05,
    EV_LONG_START = 0x09,
    EV_LONG_REPEAT = 0x0B,
    EV_LONG_STOP = 0x0C,
};

// The codes have gaps (0x02, then 0x05), so they cannot serve as shift counts; this maps them to
// bits 0 to 6 of the event filter. Any other code shares bit 7.
int filter_bit(uint8_t code) {
    switch (code) {
        case EV_RELEASED: return 0;
        case EV_PRESSED: return 1;
        case EV_SHORT: return 2;
        case EV_DOUBLE: return 3;
        case EV_LONG_START: return 4;
        case EV_LONG_REPEAT: return 5;
        case EV_LONG_STOP: return 6;
        default: return 7;
    }
}

}  // namespace

// Returns the number of events sent: -1 for an unknown kind, channel or device or an instance that
// is not of type 1, and 0 when the device is unplugged or the instance disabled. The count leaves
// out events the filter holds back.
int Simulator::press_button(uint8_t channel, uint8_t short_addr, uint8_t instance, const std::string& kind,
                            int repeats) {
    std::vector<uint8_t> codes;
    if (kind == "short") {
        codes = {EV_PRESSED, EV_RELEASED, EV_SHORT};
    } else if (kind == "double") {
        codes = {EV_PRESSED, EV_RELEASED, EV_PRESSED, EV_RELEASED, EV_DOUBLE};
    } else if (kind == "long") {
        codes = {EV_PRESSED, EV_LONG_START};
        // With repeats = 2 the sequence is pressed, long start, two repeats, long stop, released:
        // six events. Zero or a negative count adds no repeats.
        for (int i = 0; i < repeats; ++i) codes.push_back(EV_LONG_REPEAT);
        codes.push_back(EV_LONG_STOP);
        codes.push_back(EV_RELEASED);
    } else {
        return -1;
    }
    uint8_t filter = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        auto it = buses_.find(channel);
        if (it == buses_.end()) return -1;
        const InputDevice* dev = nullptr;
        for (const auto& d : it->second.inputs)
            if (d.short_addr == short_addr) dev = &d;
        if (!dev || instance >= dev->inst.size() || dev->inst[instance].type != 1) return -1;
        if (dev->unplugged || !dev->inst[instance].enabled) return 0;
        // The filter is copied out because dev points into data guarded by mu_, and the sending
        // loop runs after this lock is released.
        filter = dev->inst[instance].event_filter;
    }
    int sent = 0;
    for (uint8_t c : codes) {
        // With filter 0x04 a short press sends only EV_SHORT and returns 1.
        if (!((filter >> filter_bit(c)) & 1)) continue;
        send_input_event(channel, short_addr, instance, 1, 0x00, c);
        ++sent;
    }
    return sent;
}

bool Simulator::wait_quiet(int quiet_ms, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t seen = transcript().size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = transcript().size();
        if (now != seen) {
            seen = now;
            // Any change in the transcript size restarts the quiet period, so quiet_ms must pass
            // without a break before timeout_ms runs out.
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quiet_ms)) {
            return true;
        }
    }
    return false;
}

}  // namespace orvsim
