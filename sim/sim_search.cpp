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

// Gear whose random addresses are equal answer the search's compare steps as one, so the search
// cannot tell them apart and gives them one short address (0xFFFFFF: none set by the bus file).
bool same_random(const ControlGear& a, const ControlGear& b) {
    return a.random_addr != 0xFFFFFF && a.random_addr == b.random_addr;
}
bool same_random(const InputDevice&, const InputDevice&) { return false; }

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
    const uint16_t bitmap_cmd = gear ? MCU_CMD_GEAR_BITMAP : MCU_CMD_DEVICE_BITMAP;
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
                for (const auto& g : devices) {
                    uint8_t sa = g.short_addr;
                    if (sa >= 64 || (b.shared[sa / 8] >> (sa % 8)) & 1) continue;
                    report_one(g);
                    if (serials) {
                        Bytes p{0x00, ch, 0x00, sa};
                        p.insert(p.end(), g.serial.begin(), g.serial.end());
                        answer(gear ? MCU_CMD_GEAR_SERIAL : MCU_CMD_DEVICE_SERIAL, p);
                    }
                }
                answer(bitmap_cmd, bitmap_payload(ch, b));
                answer(MCU_CMD_SEARCH_STEP_DONE, Bytes{0x00, ch});
                return;
            }
            case 2: {
                uint8_t sa = static_cast<uint8_t>((a1 - 1) / 2);
                for (auto& g : devices)
                    if (g.short_addr == sa) g.short_addr = DALI_MASK;
                note("short address " + std::to_string(sa) + " deleted on channel " + std::to_string(ch));
                answer(bitmap_cmd, bitmap_payload(ch, bitmaps_of(devices)));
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
                answer(bitmap_cmd, bitmap_payload(ch, bitmaps_of(devices)));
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
