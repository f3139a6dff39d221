// DALI control gear and buses as IEC 62386-102 defines them (arc power levels, fades, groups,
// scenes, DTR0-2, send-twice configuration, queries), with the device types 6 (LED) of part 207
// and 8 (colour temperature) of part 209. Time is passed in, so fades are exact in tests.
#pragma once
#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvsim {

constexpr uint8_t DALI_MASK = 0xFF;
constexpr uint8_t DALI_YES = 0xFF;

struct ControlGear {
    std::string name;
    uint8_t short_addr = DALI_MASK;  // 0..63, MASK when none
    uint8_t device_type = 6;         // 6 LED, 8 colour control
    uint8_t version = 0x08;          // DALI-2 (2.0)
    // Arc power and its limits.
    uint8_t actual = 254;
    uint8_t last_active = 254;
    uint8_t min_level = 1, max_level = 254, phys_min = 1;
    uint8_t power_on_level = 254, system_failure_level = 254;
    uint8_t fade_time = 0, fade_rate = 7, ext_fade = 0;
    uint16_t groups = 0;
    std::array<uint8_t, 16> scenes{};  // MASK = not in the scene
    // Device type 8: the colour stored with each scene (the temporary colour at the store, else
    // the actual one), put back by GO TO SCENE.
    struct SceneColour {
        bool set = false;
        uint16_t tc = 0, x = 0, y = 0;
        std::array<uint8_t, 6> rgbwaf{};
    };
    std::array<SceneColour, 16> scene_colour{};
    void store_scene_colour(uint8_t scene);
    void recall_scene_colour(uint8_t scene);
    uint8_t dtr0 = 0, dtr1 = 0, dtr2 = 0;
    uint8_t operating_mode = 0;
    bool lamp_failure = false, gear_failure = false, limit_error = false;
    bool power_cycle_seen = true, reset_state = true;
    uint32_t random_addr = 0xFFFFFF;
    // Identification bytes the MCU reports for the gear during a search (GTIN and serial).
    std::array<uint8_t, 14> serial{};
    bool has_serial = true;  // false: the gear has no identification bytes to report
    // Fade in progress: from, to, start and length in ms.
    uint8_t fade_from = 0, fade_to = 0;
    uint64_t fade_start = 0, fade_ms = 0;
    uint64_t identify_until = 0;
    // Device type 8, colour temperature in mirek.
    uint16_t tc = 250, tc_temp = 0xFFFF;
    uint16_t tc_coolest = 153, tc_warmest = 370, tc_phys_coolest = 153, tc_phys_warmest = 370;
    // Energy reporting (part 252), memory bank 203 from offset 4: scale exponent and a 48-bit
    // counter; MASK (all ones) until a test sets it.
    int8_t energy_scale = 0;
    uint64_t energy_counter = 0xFFFFFFFFFFFFull;
    // Device type 8 colour types (QUERY COLOUR TYPE FEATURES: bit 0 xy, bit 1 Tc, bits 5-7 the
    // number of RGBWAF channels), the xy point and the RGBWAF dim levels with their temporary
    // values (MASK: not set, the colour part stays as it is on activation).
    uint8_t colour_features = 0x02;
    uint16_t x = 0, y = 0, x_temp = 0xFFFF, y_temp = 0xFFFF;
    std::array<uint8_t, 6> rgbwaf{}, rgbwaf_temp{};
    // Memory banks written with WRITE MEMORY LOCATION (bank << 8 | location); writes need ENABLE
    // WRITE MEMORY first, and a lockable location of bank 1 or above also its lock byte
    // (location 2) at 0x55.
    std::map<uint16_t, uint8_t> memory;
    bool write_enabled = false;
    uint8_t memory_at(uint8_t bank, uint8_t location) const;
    // Device type 6.
    uint8_t dimming_curve = 0;
    uint8_t led_failure = 0;
    // Colour-temperature step of the gear's own extension (DT8 opcode EF, from DTR0); 0 until set.
    uint8_t tc_step = 0;
    // Memory bank 128 (the manufacturer's bank: the driving current at offsets 240-241).
    std::array<uint8_t, 256> bank128{};
    // Diagnostics memory banks (parts 253 and 254): bank 205 and 206 from offset 3.
    std::array<uint8_t, 26> bank205{};
    std::array<uint8_t, 30> bank206{};
    // Taken off the bus: answers nothing and obeys nothing until plugged back in.
    bool unplugged = false;
    // Device type 1 (emergency, part 202). Tests last em_test_ms (shortened from minutes and
    // hours); a failed lamp or battery makes them fail. Times in the gear's own units.
    struct Emergency {
        bool lamp_failed = false, battery_failed = false;
        bool inhibit = false;
        uint8_t level = 254, min_level = 1, max_level = 254;
        uint8_t rated_duration = 90;  // 2-minute units
        uint8_t duration_result = 0;  // 2-minute units
        uint8_t lamp_emergency_time = 0, lamp_total_time = 0;
        uint16_t delay = 0;            // test delay, 15-minute units
        uint8_t function_interval = 7, duration_interval = 52, timeout = 7, prolong = 0;
        uint8_t failure = 0;           // QUERY FAILURE STATUS bits
        uint8_t status = 0;            // QUERY EMERGENCY STATUS bits (1 function done, 2 duration done)
        int test = 0;                  // 0 none, 1 function, 2 duration running
        uint64_t test_end = 0;
        uint64_t test_ms = 2000;
        uint8_t delay_hi = 0;
        void update(uint64_t now);
        uint8_t mode() const;
    } em;

    ControlGear();
    uint8_t level_at(uint64_t now) const;
    int rgbwaf_channels() const { return colour_features >> 5; }
    // Applies the temporary colour values that are set (ACTIVATE, or an arc power command).
    void activate_colour();
    bool fading(uint64_t now) const;
    void reset();
};

// A DALI-2 input device (IEC 62386-103) as the search sees it: its short address, its
// instances by type (1 push button, 2 absolute input, 3 occupancy, 4 light) and its
// identification bytes.
struct InputInstance {
    uint8_t type = 1;  // instance type
    bool enabled = true;
    uint8_t event_scheme = 0, event_filter = 0xFF, priority = 4;
    // Instance parameters answered by their query opcode (timers, coverage, sensitivity ...).
    std::array<uint8_t, 256> params{};
};

struct InputDevice {
    uint8_t short_addr = DALI_MASK;
    std::vector<uint8_t> instances;
    std::array<uint8_t, 14> serial{};
    bool has_serial = true;
    std::string name;        // what the view calls it ("" none)
    std::string last_event;  // the last event sent for it, as text ("" none yet)
    std::vector<InputInstance> inst;  // per instance, filled to instances.size() on load
    uint8_t dtr0 = 0;
    bool unplugged = false;
    // A 24-bit query (QUERY DEVICE STATUS and the instance queries); no value = no answer.
    std::optional<uint8_t> query(uint8_t instance, uint8_t opcode) const;
    // A 24-bit command (DTR0, enable/disable, event scheme and filter); applied at once.
    void command(uint8_t instance, uint8_t opcode);
};

// One bus: its gear and input devices, and the send-twice and enable-device-type state of the line.
class DaliBus {
public:
    std::vector<ControlGear> gear;
    std::vector<InputDevice> inputs;

    // A 24-bit forward frame to the input devices: DTR0 (C1 30 value) or an instance command to
    // one device (2a+1) or all (FF, FD).
    void forward24(uint8_t addr, uint8_t instance, uint8_t opcode);
    // A 16-bit forward frame; the backward frame when exactly one gear answered. A collision
    // (several answers) comes back as collision = true with no value.
    struct Backward {
        bool answered = false;
        bool collision = false;
        uint8_t value = 0;
    };
    Backward forward(uint8_t addr, uint8_t opcode, uint64_t now);

    ControlGear* find(uint8_t short_addr);
    InputDevice* find_input(uint8_t short_addr);
    // What a bus left to itself does: two gear trade short addresses, or one loses its own (and
    // becomes unaddressed). false when no gear holds a named address.
    bool swap_short_addresses(uint8_t a, uint8_t b);
    bool lose_short_address(uint8_t a);
    // The gear of this bus ignore the MCU's short-address changes (the MCU still answers).
    bool refuse_address_changes = false;
    // The MCU reports presence changes on this bus (0x1401).
    bool presence_reports = false;

private:
    bool addressed(const ControlGear& g, uint8_t addr) const;
    std::optional<uint8_t> command(ControlGear& g, uint8_t addr, uint8_t op, uint64_t now, bool twice);
    std::optional<uint8_t> extended(ControlGear& g, uint8_t op, uint64_t now, bool twice);
    void special(uint8_t addr, uint8_t data);
    void arc(ControlGear& g, uint8_t level, uint64_t now, uint64_t ms);
    uint64_t fade_ms_for(const ControlGear& g) const;

    uint16_t last_frame_ = 0xFFFF;  // previous frame, for send-twice configuration commands
    uint64_t last_time_ = 0;
    int enabled_dt_ = -1;  // ENABLE DEVICE TYPE applies to the next command only
};

}  // namespace orvsim
