// What a test reads back from the simulated buses: a gear's whole state, its level at this
// moment (a fade in progress counts where it has got to), and an input device's instance.
#pragma once
#include <cstdint>
#include <string>

#include "sim/sim_mcu.h"

namespace e2e {

inline orvsim::ControlGear gear_of(orvsim::Simulator& sim, uint8_t channel, uint8_t sa) {
    orvsim::ControlGear g;
    sim.with_bus(channel, [&](orvsim::DaliBus& b, uint64_t) { g = *b.find(sa); });
    return g;
}

inline uint8_t level_of(orvsim::Simulator& sim, uint8_t channel, uint8_t sa) {
    uint8_t l = 0;
    sim.with_bus(channel, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
    return l;
}

// Instance n of the input device at a short address (one of type 0 when there is none).
inline orvsim::InputInstance input_of(orvsim::Simulator& sim, uint8_t channel, uint8_t sa, size_t n = 0) {
    orvsim::InputInstance i;
    i.type = 0;
    sim.with_bus(channel, [&](orvsim::DaliBus& b, uint64_t) {
        if (const orvsim::InputDevice* d = b.find_input(sa); d && n < d->inst.size()) i = d->inst[n];
    });
    return i;
}

// What an instance was told (enable, event scheme and filter, priority, the parameters that are
// set), as text that a test compares.
inline std::string input_state(const orvsim::InputInstance& i) {
    std::string t = "enabled " + std::to_string(i.enabled) + " scheme " + std::to_string(i.event_scheme) + " filter " +
                    std::to_string(i.event_filter) + " priority " + std::to_string(i.priority);
    for (size_t op = 0; op < i.params.size(); ++op)
        if (i.params[op]) t += " [" + std::to_string(op) + "]=" + std::to_string(i.params[op]);
    return t;
}

}  // namespace e2e
