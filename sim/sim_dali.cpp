// DALI control gear model: arc power, fades, groups, scenes, DTRs, configuration and queries,
// with the extended commands of device types 6 and 8.
#include "sim/sim_dali.h"

#include <algorithm>
#include <cmath>

namespace orvsim {

// Both arrays start at zero from their initialisers, and zero is a real level. MASK marks the
// scenes as unused and the temporary channels as not set, so a first activation leaves rgbwaf
// alone.
ControlGear::ControlGear() {
    scenes.fill(DALI_MASK);
    rgbwaf_temp.fill(DALI_MASK);
}

// Each part that is still at its "not set" value keeps the actual colour, so x can change without
// y. The temporaries are cleared afterwards, which makes a second activation without new values do
// nothing.
void ControlGear::activate_colour() {
    if (tc_temp != 0xFFFF) {
        // Limits apply here and not when the temporary value is set: with the default limits 153
        // to 370, a pending 100 becomes 153.
        tc = std::clamp<uint16_t>(tc_temp, tc_coolest, tc_warmest);
        tc_temp = 0xFFFF;
    }
    if (x_temp != 0xFFFF) x = x_temp;
    if (y_temp != 0xFFFF) y = y_temp;
    x_temp = y_temp = 0xFFFF;
    for (size_t i = 0; i < rgbwaf.size(); ++i)
        if (rgbwaf_temp[i] != DALI_MASK) rgbwaf[i] = rgbwaf_temp[i];
    rgbwaf_temp.fill(DALI_MASK);
}

// Pending values win over actual ones, part by part, and stay pending, since nothing is cleared
// here. For gear that is not type 8, set becomes false and a later recall leaves the colour alone.
void ControlGear::store_scene_colour(uint8_t n) {
    SceneColour& c = scene_colour[n & 0x0F];
    c.set = device_type == 8;
    c.tc = tc_temp != 0xFFFF ? tc_temp : tc;
    c.x = x_temp != 0xFFFF ? x_temp : x;
    c.y = y_temp != 0xFFFF ? y_temp : y;
    for (size_t i = 0; i < rgbwaf.size(); ++i) c.rgbwaf[i] = rgbwaf_temp[i] != DALI_MASK ? rgbwaf_temp[i] : rgbwaf[i];
}

// This only loads the temporaries, replacing whatever was pending. The colour takes effect when
// arc() calls activate_colour(), so the recall has to come before the arc() call.
void ControlGear::recall_scene_colour(uint8_t n) {
    const SceneColour& c = scene_colour[n & 0x0F];
    if (!c.set) return;
    tc_temp = c.tc;
    x_temp = c.x;
    y_temp = c.y;
    rgbwaf_temp = c.rgbwaf;
}

// The short address, the DTRs, the actual colour, the colour limits and the written memory are not
// touched, so the gear can still be reached at its old address after a reset.
void ControlGear::reset() {
    min_level = phys_min;
    max_level = 254;
    power_on_level = 254;
    system_failure_level = 254;
    fade_time = 0;
    fade_rate = 7;
    ext_fade = 0;
    groups = 0;
    scenes.fill(DALI_MASK);
    scene_colour.fill(SceneColour{});
    random_addr = 0xFFFFFF;
    operating_mode = 0;
    reset_state = true;
    power_cycle_seen = false;
    limit_error = false;
    // Together with fade_ms = 0 this drops a running fade: level_at() then returns 254 for any
    // time.
    fade_from = fade_to = actual = 254;
    fade_ms = 0;
    last_active = 254;
    tc_temp = 0xFFFF;
    x_temp = y_temp = 0xFFFF;
    rgbwaf_temp.fill(DALI_MASK);
}

// The level is computed from the time passed in, with no stored progress. A fade from 254 to 0
// over 1000 ms gives 190.5 at 250 ms, rounded to 191. The first test also keeps fade_ms = 0 out of
// the division. now must not lie before fade_start, because the subtraction is unsigned.
uint8_t ControlGear::level_at(uint64_t now) const {
    if (fade_ms == 0 || now >= fade_start + fade_ms) return fade_to;
    double f = static_cast<double>(now - fade_start) / static_cast<double>(fade_ms);
    double v = fade_from + (static_cast<double>(fade_to) - fade_from) * f;
    return static_cast<uint8_t>(std::lround(v));
}

bool ControlGear::fading(uint64_t now) const { return fade_ms != 0 && now < fade_start + fade_ms; }

namespace {

// Opcodes in this range take effect only on the second of two identical frames; command() drops
// the first.
bool is_config(uint8_t op) { return op >= 0x20 && op <= 0x81; }
// The same send-twice rule for the application extended opcodes, whose meaning depends on the
// device type. forward() uses it too, to decide whether a pair is complete.
bool is_ext_config(int dt, uint8_t op) {
    if (dt == 1) return op >= 0xE8 && op <= 0xEF;
    if (dt == 8) return op == 0xF0 || op == 0xF1 || op == 0xF2 || op == 0xF3 || op == 0xF5 || op == 0xF6;
    if (dt == 6) return op >= 0xE0 && op <= 0xE4;
    return false;
}
// A "no" is silence on the bus, so it has to be an empty value and not 0, which forward() would
// count as an answer.
std::optional<uint8_t> yes_if(bool b) { return b ? std::optional<uint8_t>(DALI_YES) : std::nullopt; }

}  // namespace

// Returns the first match when several gear share an address. The pointer refers to an element of
// the gear vector and becomes invalid if the vector reallocates.
ControlGear* DaliBus::find(uint8_t short_addr) {
    for (auto& g : gear)
        if (g.short_addr == short_addr) return &g;
    return nullptr;
}

// Both lookups come before either write; a lookup after the first write could find the gear that
// was just renamed. If one address is missing, nothing changes.
bool DaliBus::swap_short_addresses(uint8_t a, uint8_t b) {
    ControlGear* ga = find(a);
    ControlGear* gb = find(b);
    if (!ga || !gb) return false;
    ga->short_addr = b;
    gb->short_addr = a;
    return true;
}

bool DaliBus::lose_short_address(uint8_t a) {
    ControlGear* g = find(a);
    if (!g) return false;
    // The gear stays on the bus: broadcasts still reach it, and so do frames to unaddressed gear
    // (0xFC and 0xFD).
    g->short_addr = DALI_MASK;
    return true;
}

InputDevice* DaliBus::find_input(uint8_t short_addr) {
    for (auto& d : inputs)
        if (d.short_addr == short_addr) return &d;
    return nullptr;
}

// An empty result means no answer, as for an unplugged device or an instance number past the end.
// Instance 0xFE stands for the device itself and is handled before the range check, which would
// otherwise reject it.
std::optional<uint8_t> InputDevice::query(uint8_t instance, uint8_t opcode) const {
    if (unplugged) return std::nullopt;
    if (instance == 0xFE) {
        if (opcode == 0x30) return 0x00;  // QUERY DEVICE STATUS: all well
        return std::nullopt;
    }
    if (instance >= inst.size()) return std::nullopt;
    const InputInstance& i = inst[instance];
    switch (opcode) {
        case 0x80: return i.type;                  // QUERY INSTANCE TYPE
        case 0x83: return i.enabled ? 1 : 0;       // QUERY INSTANCE ENABLED
        case 0x8B: return i.event_scheme;          // QUERY EVENT SCHEME
        case 0x8C: return i.priority;              // QUERY EVENT PRIORITY
        case 0x90: return i.event_filter;          // QUERY EVENT FILTER 0-7
        case 0x91:
        case 0x92: return 0x00;                    // QUERY EVENT FILTER 8-23
        default: break;
    }
    // Push buttons (IEC 62386-301): QUERY SHORT / DOUBLE / REPEAT / STUCK TIMER answer what
    // SET SHORT / DOUBLE / REPEAT / STUCK TIMER stored.
    if (i.type == 1) {
        // command() files a value under its set opcode, so these queries need a translation: DTR0
        // = 25 with opcode 0x01 stores params[0x01], and query 0x0C returns 25.
        switch (opcode) {
            case 0x0A: return i.params[0x00];
            case 0x0C: return i.params[0x01];
            case 0x0E: return i.params[0x02];
            case 0x0F: return i.params[0x03];
            default: break;
        }
    }
    // Remaining opcodes read the slot of the same number, so they answer 0 until a value is stored
    // there instead of staying silent.
    return i.params[opcode];
}

void InputDevice::command(uint8_t instance, uint8_t opcode) {
    if (unplugged) return;
    for (size_t n = 0; n < inst.size(); ++n) {
        // One command can hit several instances: 0xFF takes them all, a plain number takes one by
        // index, and 0xC0 plus a type takes that type, so 0xC1 reaches the push buttons.
        if (instance != 0xFF && instance != n && instance != (0xC0 | inst[n].type)) continue;
        InputInstance& i = inst[n];
        switch (opcode) {
            case 0x62: i.enabled = true; break;
            case 0x63: i.enabled = false; break;
            case 0x67: i.event_scheme = dtr0; break;
            case 0x68: i.event_filter = dtr0; break;
            case 0x61: i.priority = dtr0; break;
            default:
                // SET ... TIMER and the like: the value is answered by the query opcode one higher
                // than the set opcode's pair in part 303/304 (set 0x20+n, query 0x2A+n / ...);
                // the simulator keeps the value under the set opcode so tests can read it back.
                i.params[opcode] = dtr0;
                break;
        }
    }
}

void DaliBus::forward24(uint8_t a, uint8_t inst, uint8_t op) {
    // The value goes to the whole bus with no address check, and the instance command that uses it
    // arrives in a later frame.
    if (a == 0xC1 && inst == 0x30) {  // DTR0
        for (auto& d : inputs) d.dtr0 = op;
    } else if ((a & 1) && (a == 0xFF || a == 0xFD || !(a & 0x80))) {
        // An odd byte with the top bit clear carries a short address: 0x07 reaches device 3.
        for (auto& d : inputs)
            if (a == 0xFF || a == 0xFD || d.short_addr == (a >> 1)) d.command(inst, op);
    }
}

// The low bit only tells arc power from a command, so both forms of an address select the same
// gear. 0x0B means short address 5 and 0x85 means group 2. Gear without an address holds 0xFF,
// which the six-bit comparison cannot match.
bool DaliBus::addressed(const ControlGear& g, uint8_t addr) const {
    if (g.unplugged) return false;
    if (addr == 0xFE || addr == 0xFF) return true;
    if (addr == 0xFC || addr == 0xFD) return g.short_addr == DALI_MASK;
    if ((addr & 0x80) == 0) return g.short_addr == ((addr >> 1) & 0x3F);
    if (addr >= 0x80 && addr <= 0x9F) return (g.groups >> ((addr >> 1) & 0x0F)) & 1;
    return false;
}

uint64_t DaliBus::fade_ms_for(const ControlGear& g) const {
    // A nonzero fade time takes precedence over the extended one: fade time 2 gives 500 * sqrt(4)
    // = 1000 ms, and 4 gives 2000 ms.
    if (g.fade_time > 0) return static_cast<uint64_t>(500.0 * std::sqrt(std::pow(2.0, g.fade_time)));
    // The low four bits plus one are multiplied by the unit that bits 4 to 6 select: 0x23 gives 4
    // * 10000 = 40000 ms.
    uint8_t base = static_cast<uint8_t>((g.ext_fade & 0x0F) + 1);
    static const uint64_t mult[] = {100, 1000, 10000, 60000, 600000};
    uint8_t m = static_cast<uint8_t>((g.ext_fade >> 4) & 0x07);
    // This check must come before the table lookup, since m can be up to 7 and mult has five
    // entries. A length of 0 means the level changes at once.
    if (g.ext_fade == 0 || m > 4) return 0;
    return base * mult[m];
}

// Starts a level change, with ms = 0 for an immediate one. Level 0 means off and skips the limits.
// Other levels are forced into min_level to max_level with limit_error set: with a minimum of 10,
// a request for 5 gives 10.
void DaliBus::arc(ControlGear& g, uint8_t level, uint64_t now, uint64_t ms) {
    g.power_cycle_seen = false;
    g.limit_error = false;
    if (level != 0) {
        if (level < g.min_level) {
            level = g.min_level;
            g.limit_error = true;
        }
        if (level > g.max_level) {
            level = g.max_level;
            g.limit_error = true;
        }
        // Remembers the level after limiting, and not for 0, so opcode 0x0A can return to it after
        // the gear was switched off.
        g.last_active = level;
    }
    // The level must be read before the fade fields below are overwritten; a new command in the
    // middle of a fade then continues from the level reached so far.
    uint8_t from = g.level_at(now);
    if (from == 0 && level != 0) from = g.min_level;  // a fade up starts from the minimum
    g.fade_from = from;
    g.fade_to = level;
    // actual holds the target from the start of the fade, not the momentary level. Code that needs
    // the level right now calls level_at().
    g.actual = level;
    g.fade_start = now;
    g.fade_ms = ms;
    if (g.device_type == 8) g.activate_colour();  // automatic activation of a pending colour
    g.reset_state = false;
}

// These frames carry data instead of a gear address, so they act on the whole bus and produce no
// answer.
void DaliBus::special(uint8_t addr, uint8_t data) {
    switch (addr) {
        case 0xA3:
            for (auto& g : gear) g.dtr0 = data;
            break;
        case 0xC3:
            for (auto& g : gear) g.dtr1 = data;
            break;
        case 0xC5:
            for (auto& g : gear) g.dtr2 = data;
            break;
        case 0xC1:
            // The type is kept per bus. forward() returns early for special frames, before it
            // clears this value, so the setting survives until the command that follows, even with
            // DTR loads in between.
            enabled_dt_ = data;
            break;
        case 0xC9:  // WRITE MEMORY LOCATION - NO REPLY: DTR1 bank, DTR0 location
            for (auto& g : gear) {
                if (!g.write_enabled) continue;
                const uint8_t bank = g.dtr1, loc = g.dtr0;
                // Location 2 is exempt because it holds the lock byte itself; a locked bank could
                // otherwise not be unlocked. Bank 0 has no lock here.
                const bool locked = bank >= 1 && loc != 2 && g.memory_at(bank, 2) != 0x55;
                if (!locked) g.memory[static_cast<uint16_t>(bank << 8 | loc)] = data;
                // DTR0 advances even when the lock blocked the write, so consecutive data bytes go
                // to consecutive locations: starting at 3, the next byte goes to 4. It stops at
                // 0xFF instead of wrapping.
                if (loc < 0xFF) g.dtr0 = static_cast<uint8_t>(loc + 1);
            }
            break;
        default:  // search commands are not modelled yet
            break;
    }
}

// No timer runs the tests. A finished test is only recorded when this is called with a time at or
// past test_end, so callers must update before reading or changing the test state.
void ControlGear::Emergency::update(uint64_t now) {
    // Faults are seen at once, not only by a test.
    failure = static_cast<uint8_t>((failure & ~0x0Cu) | (battery_failed ? 0x04 : 0) | (lamp_failed ? 0x08 : 0));
    if (test == 0 || now < test_end) return;
    const bool fail = lamp_failed || battery_failed;
    if (test == 1) {
        // A passing function test clears the failure bit left by an earlier one; the duration test
        // does the same with its own bit 0x80.
        failure = static_cast<uint8_t>(fail ? failure | 0x40 : failure & ~0x40u);
        status |= 1;
    } else {
        // A failed duration test reports a third of the rated time: 90 units become 30.
        duration_result = fail ? static_cast<uint8_t>(rated_duration / 3) : rated_duration;
        failure = static_cast<uint8_t>(fail ? failure | 0x80 : failure & ~0x80u);
        if (battery_failed) failure |= 0x02;
        status |= 2;
    }
    test = 0;
}

// A function test while not inhibited gives 0x12; a duration test while inhibited gives 0x21.
uint8_t ControlGear::Emergency::mode() const {
    // Bit 1 normal mode, bit 4 function test and bit 5 duration test in progress; bit 0 rest.
    uint8_t m = inhibit ? 0x01 : 0x02;
    if (test == 1) m |= 0x10;
    if (test == 2) m |= 0x20;
    return m;
}

// Gear answers or obeys only if the last ENABLE DEVICE TYPE named its own type, and send-twice
// opcodes also need the second copy. The same opcode means different things per type, hence the
// separate switches.
std::optional<uint8_t> DaliBus::extended(ControlGear& g, uint8_t op, uint64_t now, bool twice) {
    if (enabled_dt_ != g.device_type) return std::nullopt;
    if (is_ext_config(g.device_type, op) && !twice) return std::nullopt;
    if (g.device_type == 8) {
        switch (op) {
            case 0xE0:  // SET TEMPORARY X-COORDINATE
                if (g.colour_features & 0x01) g.x_temp = static_cast<uint16_t>(g.dtr1 << 8 | g.dtr0);
                return std::nullopt;
            case 0xE1:  // SET TEMPORARY Y-COORDINATE
                if (g.colour_features & 0x01) g.y_temp = static_cast<uint16_t>(g.dtr1 << 8 | g.dtr0);
                return std::nullopt;
            case 0xE2:  // ACTIVATE
                g.activate_colour();
                return std::nullopt;
            case 0xEB:  // SET TEMPORARY RGB DIMLEVEL
                // With fewer than three channels nothing is staged. A DTR holding MASK leaves its
                // channel unchanged on activation.
                if (g.rgbwaf_channels() >= 3) {
                    g.rgbwaf_temp[0] = g.dtr0;
                    g.rgbwaf_temp[1] = g.dtr1;
                    g.rgbwaf_temp[2] = g.dtr2;
                }
                return std::nullopt;
            case 0xEC:  // SET TEMPORARY WAF DIMLEVEL
                // Channels 3, 4 and 5 come from DTR0, DTR1 and DTR2, as far as the gear has them:
                // with four channels only channel 3 is set.
                for (int i = 3; i < g.rgbwaf_channels() && i < 6; ++i)
                    g.rgbwaf_temp[static_cast<size_t>(i)] = i == 3 ? g.dtr0 : i == 4 ? g.dtr1 : g.dtr2;
                return std::nullopt;
            case 0xE7:  // SET TEMPORARY COLOUR TEMPERATURE TC
                // DTR1 is the high byte: 0x01 and 0x2C make 300 mirek. The value stays pending
                // until ACTIVATE or a level command.
                if (g.colour_features & 0x02) g.tc_temp = static_cast<uint16_t>(g.dtr1 << 8 | g.dtr0);
                return std::nullopt;
            case 0xE8:  // STEP COOLER
                // Steps change the actual colour directly, without a temporary value, and stop at
                // the limit. Fewer mirek is cooler.
                if (g.tc > g.tc_coolest) --g.tc;
                return std::nullopt;
            case 0xE9:  // STEP WARMER
                if (g.tc < g.tc_warmest) ++g.tc;
                return std::nullopt;
            case 0xF2: {  // STORE COLOUR TEMPERATURE TC LIMIT
                uint16_t v = static_cast<uint16_t>(g.dtr1 << 8 | g.dtr0);
                if (g.dtr2 == 0) g.tc_coolest = std::max(v, g.tc_phys_coolest);
                if (g.dtr2 == 1) g.tc_warmest = std::min(v, g.tc_phys_warmest);
                if (g.dtr2 == 2) g.tc_phys_coolest = v;
                if (g.dtr2 == 3) g.tc_phys_warmest = v;
                return std::nullopt;
            }
            case 0xEF:  // the gear's own colour-temperature step, from DTR0
                g.tc_step = g.dtr0;
                return std::nullopt;
            case 0xF7: return 0x01;  // QUERY GEAR FEATURES/STATUS: automatic activation
            case 0xF8: return 0x20;  // QUERY COLOUR STATUS: colour temperature active
            case 0xF9: return g.colour_features;  // QUERY COLOUR TYPE FEATURES
            case 0xFA: {             // QUERY COLOUR VALUE: high byte answered, low byte to DTR0
                uint16_t v;
                // DTR0 is both selector and result, so the selector must be read before the low
                // byte replaces it and reloaded for the next query. A tc of 250 (0x00FA) answers
                // 0x00 and leaves 0xFA in DTR0. Unknown selectors yield 0xFF in both.
                switch (g.dtr0) {
                    case 2: v = g.tc; break;
                    case 128: v = g.tc_coolest; break;
                    case 129: v = g.tc_phys_coolest; break;
                    case 130: v = g.tc_warmest; break;
                    case 131: v = g.tc_phys_warmest; break;
                    case 194: v = g.tc_temp; break;
                    case 0: v = g.x; break;
                    case 1: v = g.y; break;
                    case 233: case 234: case 235: case 236: case 237: case 238:
                        // The 8-bit level moves to the high byte, so it is the answer itself and
                        // DTR0 becomes 0.
                        v = static_cast<uint16_t>(g.rgbwaf[static_cast<size_t>(g.dtr0 - 233)] << 8);
                        break;
                    default: v = 0xFFFF; break;
                }
                g.dtr0 = static_cast<uint8_t>(v);
                return static_cast<uint8_t>(v >> 8);
            }
            case 0xFF: return 2;  // QUERY EXTENDED VERSION NUMBER
            default: return std::nullopt;
        }
    }
    if (g.device_type == 1) {
        auto& e = g.em;
        // Finishes a test that has run out before the opcode is handled, so a status query sees
        // its result and a new start does not overwrite it.
        e.update(now);
        switch (op) {
            case 0xE0: e.inhibit = false; return std::nullopt;  // REST
            case 0xE1: e.inhibit = true; return std::nullopt;   // INHIBIT
            case 0xE2: e.inhibit = false; return std::nullopt;  // RE-LIGHT/RESET INHIBIT
            case 0xE3:                                            // START FUNCTION TEST
            case 0xE4:                                            // START DURATION TEST
                // Starting the test that already runs does not extend it: started at 1000 with
                // test_ms = 2000, it ends at 3000 even if the command repeats at 1500. Starting
                // the other test replaces it with a fresh end time.
                if (e.test != (op == 0xE3 ? 1 : 2)) {
                    e.test = op == 0xE3 ? 1 : 2;
                    e.test_end = now + e.test_ms;
                }
                return std::nullopt;
            // A stopped test records no result, because update() returns early once test is 0.
            case 0xE5: e.test = 0; return std::nullopt;  // STOP TEST
            case 0xE6: e.status = static_cast<uint8_t>(e.status & ~1u); return std::nullopt;
            case 0xE7: e.status = static_cast<uint8_t>(e.status & ~2u); return std::nullopt;
            case 0xE8: e.lamp_emergency_time = 0; e.lamp_total_time = 0; return std::nullopt;
            case 0xE9: e.level = g.dtr0; return std::nullopt;
            // The 16-bit delay arrives as two commands, and each one preserves the other's byte:
            // 0x01 here and 0x2C with the next opcode give 300.
            case 0xEA: e.delay = static_cast<uint16_t>((e.delay & 0x00FF) | (g.dtr0 << 8)); return std::nullopt;
            case 0xEB: e.delay = static_cast<uint16_t>((e.delay & 0xFF00) | g.dtr0); return std::nullopt;
            case 0xEC: e.function_interval = g.dtr0; return std::nullopt;
            case 0xED: e.duration_interval = g.dtr0; return std::nullopt;
            case 0xEE: e.timeout = g.dtr0; return std::nullopt;
            case 0xEF: e.prolong = g.dtr0; return std::nullopt;
            case 0xF1: return e.battery_failed ? 0 : 254;  // QUERY BATTERY CHARGE
            case 0xF2:                                       // QUERY TEST TIMING, selector in DTR0
                switch (g.dtr0) {
                    case 0: return static_cast<uint8_t>(e.delay >> 8);
                    case 1: return static_cast<uint8_t>(e.delay);
                    case 2: return static_cast<uint8_t>(e.delay >> 8);
                    case 3: return static_cast<uint8_t>(e.delay);
                    case 4: return e.function_interval;
                    case 5: return e.duration_interval;
                    case 6: return e.timeout;
                    case 7: return e.prolong;
                    default: return std::nullopt;
                }
            case 0xF3: return e.duration_result;
            case 0xF4: return e.lamp_emergency_time;
            case 0xF5: return e.lamp_total_time;
            case 0xF6: return e.level;
            case 0xF7: return e.min_level;
            case 0xF8: return e.max_level;
            case 0xF9: return e.rated_duration;
            case 0xFA: return e.mode();
            case 0xFB: return 0x00;  // QUERY FEATURES
            case 0xFC: return e.failure;
            case 0xFD: return e.status;
            case 0xFF: return 1;
            default: return std::nullopt;
        }
    }
    if (g.device_type == 6) {
        switch (op) {
            case 0xE3:  // SELECT DIMMING CURVE
                // Values other than 0 and 1 are ignored and the current curve stays.
                if (g.dtr0 <= 1) g.dimming_curve = g.dtr0;
                return std::nullopt;
            case 0xED: return 0x00;  // QUERY GEAR TYPE
            case 0xEE: return g.dimming_curve;
            case 0xEF: return 0x01;  // QUERY POSSIBLE OPERATING MODES: PWM
            case 0xF0: return 0x00;  // QUERY FEATURES
            case 0xF1: return g.led_failure;
            case 0xFF: return 1;
            default: return std::nullopt;
        }
    }
    (void)now;
    return std::nullopt;
}

// Carries out one frame for one gear that forward() has already matched. An empty result means the
// gear stays silent.
std::optional<uint8_t> DaliBus::command(ControlGear& g, uint8_t addr, uint8_t op, uint64_t now, bool twice) {
    if ((addr & 1) == 0) {  // direct arc power
        if (op == 0xFF) {   // MASK: stop a running fade
            // The level is sampled before the fade is cancelled, which freezes the light where it
            // is. Bypassing arc() leaves last_active, the status flags and a pending colour
            // untouched.
            uint8_t l = g.level_at(now);
            g.fade_from = g.fade_to = g.actual = l;
            g.fade_ms = 0;
            return std::nullopt;
        }
        arc(g, op, now, fade_ms_for(g));
        return std::nullopt;
    }
    if (op >= 0xE0) return extended(g, op, now, twice);
    if (is_config(op) && !twice) return std::nullopt;
    const uint8_t cur = g.level_at(now);
    const uint64_t rate_ms = 200;  // UP and DOWN run for 200 ms at the fade rate
    // At the default fade rate 7 this is 506 / sqrt(128), about 44.7 steps a second, so 200 ms
    // gives 9 steps.
    const double steps_per_s = 506.0 / std::sqrt(std::pow(2.0, std::max<uint8_t>(g.fade_rate, 1)));
    const int step = static_cast<int>(std::lround(steps_per_s * 0.2));
    switch (op) {
        case 0x00: arc(g, 0, now, 0); return std::nullopt;
        case 0x01:
            // The sum is taken as int before it is limited: 250 + 9 = 259 becomes 254, where an
            // 8-bit sum would wrap to 3. Gear that is off stays off.
            if (cur > 0) arc(g, static_cast<uint8_t>(std::min<int>(cur + step, g.max_level)), now, rate_ms);
            return std::nullopt;
        case 0x02:
            if (cur > 0) arc(g, static_cast<uint8_t>(std::max<int>(cur - step, g.min_level)), now, rate_ms);
            return std::nullopt;
        case 0x03:
            if (cur > 0 && cur < g.max_level) arc(g, static_cast<uint8_t>(cur + 1), now, 0);
            return std::nullopt;
        case 0x04:
            if (cur > g.min_level) arc(g, static_cast<uint8_t>(cur - 1), now, 0);
            return std::nullopt;
        case 0x05: arc(g, g.max_level, now, 0); return std::nullopt;
        case 0x06: arc(g, g.min_level, now, 0); return std::nullopt;
        // From the minimum level this goes to off, unlike opcode 0x04, which stops there. Opcode
        // 0x08 is the counterpart and turns gear that is off on at the minimum.
        case 0x07: arc(g, cur <= g.min_level ? 0 : static_cast<uint8_t>(cur - 1), now, 0); return std::nullopt;
        case 0x08: arc(g, cur == 0 ? g.min_level : static_cast<uint8_t>(std::min<int>(cur + 1, g.max_level)), now, 0);
            return std::nullopt;
        case 0x0A: arc(g, g.last_active, now, fade_ms_for(g)); return std::nullopt;
        case 0x20: g.reset(); return std::nullopt;
        // Copies the momentary level, so in the middle of a fade DTR0 gets the value reached so
        // far, not the target.
        case 0x21: g.dtr0 = cur; return std::nullopt;
        case 0x23: g.operating_mode = g.dtr0; return std::nullopt;
        case 0x25: g.identify_until = now + 10000; return std::nullopt;
        case 0x2A:
            // The new maximum cannot fall below the minimum, and 255 becomes 254. A level above it
            // is pulled down at once.
            g.max_level = std::clamp<uint8_t>(g.dtr0, g.min_level, 254);
            if (g.actual > g.max_level) arc(g, g.max_level, now, 0);
            return std::nullopt;
        case 0x2B:
            g.min_level = std::clamp<uint8_t>(g.dtr0, g.phys_min, g.max_level);
            // The test for zero keeps gear that is off from being switched on by a raised minimum.
            if (g.actual > 0 && g.actual < g.min_level) arc(g, g.min_level, now, 0);
            return std::nullopt;
        case 0x2C: g.system_failure_level = g.dtr0; return std::nullopt;
        case 0x2D: g.power_on_level = g.dtr0; return std::nullopt;
        case 0x2E: g.fade_time = std::min<uint8_t>(g.dtr0, 15); return std::nullopt;
        case 0x2F: g.fade_rate = std::clamp<uint8_t>(g.dtr0, 1, 15); return std::nullopt;
        case 0x30: g.ext_fade = g.dtr0 & 0x7F; return std::nullopt;
        case 0x81: g.write_enabled = true; return std::nullopt;  // ENABLE WRITE MEMORY
        case 0x80:
            // 0xFF removes the address. Otherwise the value must have the top bit clear and the
            // low bit set, as in 0x0B for address 5; other patterns leave the address alone.
            if (g.dtr0 == 0xFF)
                g.short_addr = DALI_MASK;
            else if ((g.dtr0 & 0x81) == 0x01)
                g.short_addr = static_cast<uint8_t>(g.dtr0 >> 1);
            return std::nullopt;
        // Several flags depend on now, so the byte is built fresh on each query. Addressed gear
        // without failures answers 0x24 right after a reset: light on (0x04) and reset state
        // (0x20).
        case 0x90: {
            uint8_t s = 0;
            s |= g.gear_failure ? 0x01 : 0;
            s |= g.lamp_failure ? 0x02 : 0;
            s |= cur > 0 ? 0x04 : 0;
            s |= g.limit_error ? 0x08 : 0;
            s |= g.fading(now) ? 0x10 : 0;
            s |= g.reset_state ? 0x20 : 0;
            s |= g.short_addr == DALI_MASK ? 0x40 : 0;
            s |= g.power_cycle_seen ? 0x80 : 0;
            return s;
        }
        case 0x91: return DALI_YES;
        case 0x92: return yes_if(g.lamp_failure);
        case 0x93: return yes_if(cur > 0);
        case 0x94: return yes_if(g.limit_error);
        case 0x95: return yes_if(g.reset_state);
        case 0x96: return yes_if(g.short_addr == DALI_MASK);
        case 0x97: return g.version;
        case 0x98: return g.dtr0;
        case 0x99: return g.device_type;
        case 0x9A: return g.phys_min;
        case 0x9B: return yes_if(g.power_cycle_seen);
        case 0x9C: return g.dtr1;
        case 0x9D: return g.dtr2;
        case 0x9E: return g.operating_mode;
        case 0x9F: return g.device_type == 6 ? 6 : 252;  // light source type: LED, or unknown
        case 0xA0: return cur;
        case 0xA1: return g.max_level;
        case 0xA2: return g.min_level;
        case 0xA3: return g.power_on_level;
        case 0xA4: return g.system_failure_level;
        // Both values fit in four bits because they are limited to 15 when stored: fade time 4
        // with rate 7 answers 0x47.
        case 0xA5: return static_cast<uint8_t>(g.fade_time << 4 | g.fade_rate);
        case 0xA8: return g.ext_fade;
        case 0xAA: return yes_if(g.gear_failure);
        case 0xC0: return static_cast<uint8_t>(g.groups & 0xFF);
        case 0xC1: return static_cast<uint8_t>(g.groups >> 8);
        case 0xC2: return static_cast<uint8_t>(g.random_addr >> 16);
        case 0xC3: return static_cast<uint8_t>(g.random_addr >> 8);
        case 0xC4: return static_cast<uint8_t>(g.random_addr);
        default: break;
    }
    if (op >= 0x10 && op <= 0x1F) {
        uint8_t l = g.scenes[op & 0x0F];
        // A scene the gear does not belong to changes neither level nor colour.
        if (l != DALI_MASK) {
            g.recall_scene_colour(op & 0x0F);
            arc(g, l, now, fade_ms_for(g));
        }
        return std::nullopt;
    }
    if (op >= 0x40 && op <= 0x4F) {
        g.scenes[op & 0x0F] = g.dtr0;
        g.store_scene_colour(op & 0x0F);
    }
    if (op >= 0x50 && op <= 0x5F) {
        g.scenes[op & 0x0F] = DALI_MASK;
        g.scene_colour[op & 0x0F] = ControlGear::SceneColour{};
    }
    // The low four bits of the opcode are the group number: 0x63 sets bit 3, and 0x73 clears it
    // again.
    if (op >= 0x60 && op <= 0x6F) g.groups = static_cast<uint16_t>(g.groups | (1u << (op & 0x0F)));
    if (op >= 0x70 && op <= 0x7F) g.groups = static_cast<uint16_t>(g.groups & ~(1u << (op & 0x0F)));
    if (op >= 0xB0 && op <= 0xBF) return g.scenes[op & 0x0F];
    return std::nullopt;
}

// Unwritten locations read as 0. That covers the lock byte too, so banks from 1 up start locked.
uint8_t ControlGear::memory_at(uint8_t bank, uint8_t location) const {
    auto it = memory.find(static_cast<uint16_t>(bank << 8 | location));
    return it == memory.end() ? 0 : it->second;
}

DaliBus::Backward DaliBus::forward(uint8_t addr, uint8_t opcode, uint64_t now) {
    const uint16_t frame = static_cast<uint16_t>(addr << 8 | opcode);
    // The previous frame must be identical and at most 100 ms old. Any other frame in between,
    // special ones included, breaks the pair.
    const bool twice = frame == last_frame_ && now - last_time_ <= 100;
    // Kept from before the gear loop, since the send-twice check after it depends on the device
    // type this frame ran under.
    const int dt_before = enabled_dt_;
    Backward back;
    if (addr >= 0xA0 && addr <= 0xCB && (addr & 1)) {
        special(addr, opcode);
        last_frame_ = frame;
        last_time_ = now;
        return back;
    }
    int answers = 0;
    bool differ = false;
    uint8_t first = 0;
    for (auto& g : gear) {
        if (!addressed(g, addr)) continue;
        auto a = command(g, addr, opcode, now, twice);
        if (!a) continue;
        // Equal answers from several gear count as one good answer. Levels of 254 and 100 set
        // collision instead, and value holds the first one.
        if (answers == 0)
            first = *a;
        else if (*a != first)
            differ = true;
        ++answers;
    }
    if (answers > 0) {
        back.answered = !differ;
        back.collision = differ;
        back.value = first;
    }
    // A repeated configuration command is done; a third copy starts a new pair.
    const bool config = (addr & 1) && (is_config(opcode) || (opcode >= 0xE0 && is_ext_config(dt_before, opcode)));
    // Three copies of a configuration command at 0, 50 and 90 ms run it once: the second completes
    // the pair and clears the memory, so the third counts as a first copy.
    last_frame_ = (config && twice) ? 0xFFFF : frame;
    last_time_ = now;
    // ENABLE DEVICE TYPE covers the next command, and both copies of a send-twice one.
    if (!(config && !twice && opcode >= 0xE0)) enabled_dt_ = -1;
    return back;
}

}  // namespace orvsim
