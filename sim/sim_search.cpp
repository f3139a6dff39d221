// The simulated MCU's own bus search and short-address maintenance. A search gives every gear
// without a short address the lowest free one, reports each address held by one gear (device
// type, colour features and, when asked, its identification bytes), then the bitmaps of
// answering and shared addresses and the end of the step. Deleting or changing a short address
// is answered with the bitmaps again. Input devices are searched the same way, each reported
// with its list of instances.
#include <algorithm>
#include <array>
#include <vector>

#include "sim/sim_mcu.h"
#include "dali/mcu_cmd.h"

namespace orvsim {

namespace {

struct Bitmaps {
    std::array<uint8_t, 8> answering{};
    std::array<uint8_t, 8> shared{};
};

template <typename Devices>
Bitmaps bitmaps_of(const Devices& devices) {
    Bitmaps b;
    std::array<int, 64> holders{};
    for (const auto& g : devices)
        if (g.short_addr < 64) ++holders[g.short_addr];
    for (int a = 0; a < 64; ++a) {
        if (holders[a] > 0) b.answering[a / 8] = static_cast<uint8_t>(b.answering[a / 8] | (1u << (a % 8)));
        if (holders[a] > 1) b.shared[a / 8] = static_cast<uint8_t>(b.shared[a / 8] | (1u << (a % 8)));
    }
    return b;
}

Bytes bitmap_payload(uint8_t ch, const Bitmaps& b) {
    Bytes p{0x00, ch};
    p.insert(p.end(), b.answering.begin(), b.answering.end());
    p.insert(p.end(), b.shared.begin(), b.shared.end());
    return p;
}

// The single-bus maps: a zero byte, the answering map, the map of shared addresses.
Bytes single_bus_maps(const Bitmaps& b) {
    Bytes p{0x00};
    p.insert(p.end(), b.answering.begin(), b.answering.end());
    p.insert(p.end(), b.shared.begin(), b.shared.end());
    return p;
}

// Gear whose random addresses are equal answer the search's compare steps as one, so the search
// cannot tell them apart and gives them one short address (0xFFFFFF: none set by the bus file).
bool same_random(const ControlGear& a, const ControlGear& b) {
    return a.random_addr != 0xFFFFFF && a.random_addr == b.random_addr;
}
bool same_random(const InputDevice&, const InputDevice&) { return false; }

uint8_t type_of(const ControlGear& g) { return g.device_type; }
uint8_t type_of(const InputDevice&) { return 0; }

}  // namespace

void Simulator::on_search(const Frame& f) {
    if (f.payload.size() != 5) {
        note("maintenance frame with " + std::to_string(f.payload.size()) + " payload bytes ignored");
        return;
    }
    const uint8_t ch = f.payload[1], op = f.payload[2], a1 = f.payload[3], a2 = f.payload[4];
    if (f.cmd == MCU_CMD_SEARCH_END) {
        note("search ended on channel " + std::to_string(ch));
        return;
    }
    auto it = buses_.find(ch);
    DaliBus* bus = it == buses_.end() ? nullptr : &it->second;
    if (!bus) {
        note("no bus on channel " + std::to_string(ch) + ": no answer");
        return;
    }
    const bool gear = f.cmd == MCU_CMD_SEARCH_GEAR;
    // The single-bus MCU answers with its own frames: the address maps (0x6041 / 0x6061, which
    // also acknowledge a deletion or an address change), the gear types (0x6042) and the end of
    // the gear report (0x6043), and each input device with its instances (0x6062).
    const bool single = opt_.variant.name == "mx";
    const uint16_t bitmap_cmd = single ? (gear ? MCU_CMD_GEAR_MAPS : MCU_CMD_DEVICE_MAPS)
                                       : (gear ? MCU_CMD_GEAR_BITMAP : MCU_CMD_DEVICE_BITMAP);
    auto maps = [&](const Bitmaps& b) { return single ? single_bus_maps(b) : bitmap_payload(ch, b); };
    uint64_t due = now_ms() + 20;
    auto answer = [&](uint16_t cmd, const Bytes& payload) {
        Bytes out = pack_frame(opt_.variant.reply_s1, opt_.variant.reply_s2, cmd, payload);
        schedule(due, out, "<< " + hex(out));
        due += 15;
    };
    auto maintain = [&](auto& devices, auto&& report_one) {
        switch (op) {
            case 1: {
                const bool serials = (a2 & 0x18) != 0;
                std::vector<const void*> addressed_now;
                for (auto& g : devices) {
                    if (g.short_addr < 64) continue;
                    bool twin = false;
                    for (const auto& o : devices)
                        if (&o != &g && o.short_addr < 64 && same_random(o, g) &&
                            std::find(addressed_now.begin(), addressed_now.end(), &o) != addressed_now.end()) {
                            g.short_addr = o.short_addr;
                            twin = true;
                            break;
                        }
                    addressed_now.push_back(&g);
                    if (twin) continue;
                    std::array<bool, 64> used{};
                    for (const auto& o : devices)
                        if (o.short_addr < 64) used[o.short_addr] = true;
                    for (uint8_t a = 0; a < 64; ++a)
                        if (!used[a]) {
                            g.short_addr = a;
                            break;
                        }
                }
                Bitmaps b = bitmaps_of(devices);
                auto serial_of = [&](const auto& g) {
                    if (!serials || !g.has_serial) return;
                    Bytes p{0x00, ch, 0x00, g.short_addr};
                    p.insert(p.end(), g.serial.begin(), g.serial.end());
                    answer(gear ? MCU_CMD_GEAR_SERIAL : MCU_CMD_DEVICE_SERIAL, p);
                };
                auto alone = [&](uint8_t sa) { return sa < 64 && !((b.shared[sa / 8] >> (sa % 8)) & 1); };
                if (single && !gear) {
                    // Serial numbers and maps first, then one report per device.
                    for (const auto& g : devices)
                        if (alone(g.short_addr)) serial_of(g);
                    answer(bitmap_cmd, maps(b));
                    for (const auto& g : devices)
                        if (alone(g.short_addr)) report_one(g);
                    return;
                }
                for (const auto& g : devices) {
                    if (!alone(g.short_addr)) continue;
                    report_one(g);
                    serial_of(g);
                }
                answer(bitmap_cmd, maps(b));
                if (single) {
                    Bytes types{0x00};
                    for (uint8_t a = 0; a < 64; ++a) {
                        int t = 0;
                        for (const auto& g : devices)
                            if (g.short_addr == a) t = (t == 0 || t == type_of(g)) ? type_of(g) : 0xFF;
                        types.push_back(static_cast<uint8_t>(t));
                    }
                    answer(MCU_CMD_GEAR_TYPES, types);
                    answer(MCU_CMD_GEAR_TYPE_REPORT, Bytes{0x00, 0x00, 0x00, 0x00});
                    return;
                }
                answer(MCU_CMD_SEARCH_STEP_DONE, Bytes{0x00, ch});
                return;
            }
            case 2: {
                uint8_t sa = static_cast<uint8_t>((a1 - 1) / 2);
                for (auto& g : devices)
                    if (g.short_addr == sa) g.short_addr = DALI_MASK;
                note("short address " + std::to_string(sa) + " deleted on channel " + std::to_string(ch));
                answer(bitmap_cmd, maps(bitmaps_of(devices)));
                return;
            }
            case 3: {
                uint8_t from = static_cast<uint8_t>((a1 - 1) / 2), to = static_cast<uint8_t>((a2 - 1) / 2);
                if (bus->refuse_address_changes) {
                    note("short address " + std::to_string(from) + " change refused");
                } else {
                    for (auto& g : devices)
                        if (g.short_addr == from) g.short_addr = to;
                    note("short address " + std::to_string(from) + " changed to " + std::to_string(to));
                }
                answer(bitmap_cmd, maps(bitmaps_of(devices)));
                return;
            }
            default:
                note("maintenance operation " + std::to_string(op) + " not modelled");
                return;
        }
    };
    if (gear) {
        maintain(bus->gear, [&](const ControlGear& g) {
            uint8_t colour = g.device_type == 8 ? g.colour_features : 0x00;
            answer(MCU_CMD_SEARCH_GEAR, Bytes{0x00, ch, 0x00, g.short_addr, g.device_type, 0x00, colour});
        });
    } else if (single) {
        maintain(bus->inputs, [&](const InputDevice& d) {
            Bytes p{d.short_addr, static_cast<uint8_t>(d.instances.size())};
            for (size_t i = 0; i < d.instances.size(); ++i) {
                p.push_back(d.instances[i]);
                p.push_back(static_cast<uint8_t>(i));
            }
            answer(MCU_CMD_DEVICE_INSTANCES, p);
        });
    } else {
        maintain(bus->inputs, [&](const InputDevice& d) {
            Bytes p{0x00, ch, 0x00, d.short_addr, 0x10, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(d.instances.size())};
            for (uint8_t t : d.instances) {
                p.push_back(t);
                p.push_back(0x00);
            }
            answer(MCU_CMD_SEARCH_DEVICE, p);
        });
    }
}

}  // namespace orvsim
