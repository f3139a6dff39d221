// Single-bus MCU: the reads the gateway's device side sends (status and colour, QUERY STATUS,
// memory-bank reads, the parameter-and-group read and the scene reads), each answered with the
// reply code the single-bus MCU uses.
#include <cstdio>

#include "sim_mcu.h"
#include "dali/mcu_cmd.h"

namespace orvsim {

namespace {
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
}  // namespace

bool Simulator::on_single_bus_read(const Frame& f) {
    const Bytes& p = f.payload;
    const uint64_t now = now_ms();
    DaliBus* bus = buses_.empty() ? nullptr : &buses_.begin()->second;
    auto gear_at = [&](uint8_t ac) -> ControlGear* {
        if (!bus || !(ac & 1) || ac >= 0x80) return nullptr;
        ControlGear* g = bus->find(static_cast<uint8_t>(ac >> 1));
        return g && !g->unplugged ? g : nullptr;
    };
    switch (f.cmd) {
        case MCU_CMD_STATUS: {  // 00 00 AC K1 K2 A0 00: the level, then the colour by K1 K2
            if (p.size() != 7 || !bus) return note("status read with " + std::to_string(p.size()) + " bytes"), true;
            auto back = bus->forward(p[2], p[5], now);
            if (!back.answered) return true;
            ControlGear* g = gear_at(p[2]);
            Bytes ans{p[0], p[1], p[2], p[3], p[4], p[5], back.value};
            if (g && p[3] == 0x08) {
                if (p[4] == 0x02) {
                    put16(ans, g->tc);
                } else if (p[4] == 0x01) {
                    put16(ans, g->x);  // x and y high byte first
                    put16(ans, g->y);
                } else {
                    for (int i = 0; i < 5; ++i) ans.push_back(g->rgbwaf[static_cast<size_t>(i)]);
                }
            }
            send_frame(MCU_CMD_STATUS, ans);
            return true;
        }
        case 0x7091: {  // 66 90 AC 90: QUERY STATUS
            if (p.size() != 4 || !bus) return note("status query with " + std::to_string(p.size()) + " bytes"), true;
            auto back = bus->forward(p[2], p[3], now);
            if (back.answered) send_frame(MCU_CMD_LAMP_STATE, Bytes{p[0], p[1], p[2], back.value});
            return true;
        }
        case 0x7092: {  // type bank offset count AC
            if (p.size() != 5) return note("bank read with " + std::to_string(p.size()) + " bytes"), true;
            const ControlGear* g = gear_at(p[4]);
            if (!g) return true;
            Bytes data;
            if (p[1] == 203 && p[2] == 0x0B && p[3] == 5) {
                // Active power: the gear draws its rated 10 W in proportion to its level.
                const int32_t w = g->actual ? static_cast<int32_t>(10.0 * g->actual / 254.0 + 0.5) : 0;
                data = {0x00, static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                        static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
            } else if (!bank_bytes(*g, p[1], p[2], p[3], &data)) {
                note("memory bank " + std::to_string(p[1]) + " from " + std::to_string(p[2]) + " not modelled");
                return true;
            }
            Bytes ans;
            ans.reserve(4 + data.size());
            for (uint8_t b : {p[4], p[0], p[1], p[2]}) ans.push_back(b);
            ans.insert(ans.end(), data.begin(), data.end());
            send_frame(MCU_CMD_BANK_REPLY, ans);
            return true;
        }
        case 0x7085: {  // AD 01 P1 P2 00 02 AC C0 AC C1: the parameter block, then the groups
            if (p.size() != 10 || !bus) return note("parameter read with " + std::to_string(p.size()) + " bytes"), true;
            ControlGear* g = gear_at(p[6]);
            if (!g) return true;
            Bytes blk{p[0], p[1], p[2], p[3], g->max_level, g->min_level,
                      static_cast<uint8_t>((g->fade_time << 4) | (g->fade_rate & 0x0F)), g->power_on_level};
            if (p[2] == 0x08 && p[3] == 0x02) {
                put16(blk, g->tc);
                blk.push_back(g->system_failure_level);
                put16(blk, g->tc);
                put16(blk, g->tc_phys_coolest);
                put16(blk, g->tc_phys_warmest);
                put16(blk, g->tc_coolest);
                put16(blk, g->tc_warmest);
            } else if (p[2] == 0x08 && p[3] == 0x01) {
                put16(blk, g->x);
                put16(blk, g->y);
                blk.push_back(g->system_failure_level);
            } else if (p[2] == 0x08) {
                for (int i = 0; i < 5; ++i) blk.push_back(g->rgbwaf[static_cast<size_t>(i)]);
                blk.push_back(g->system_failure_level);
            } else {
                blk.push_back(g->system_failure_level);
            }
            send_frame(MCU_CMD_DEVICE_PARAMS, blk);
            auto lo = bus->forward(p[6], p[7], now);
            auto hi = bus->forward(p[8], p[9], now);
            if (lo.answered && hi.answered)
                send_frame(MCU_CMD_GROUP_DATA, Bytes{p[0], p[1], p[2], p[3], lo.value, hi.value});
            return true;
        }
        case 0x7084: {  // AD kind P1 P2 count(2) AC B0+s [colour reads]: the scene level and colour
            if (p.size() < 8 || (p.size() - 6) % 2 != 0 || !bus)
                return note("scene read with " + std::to_string(p.size()) + " bytes"), true;
            if (p[7] < 0xB0 || p[7] > 0xBF) return note("scene read without QUERY SCENE LEVEL"), true;
            Bytes ans{p[0], p[1], p[2], p[3], static_cast<uint8_t>(p[7] - 0xB0)};
            for (size_t i = 6; i + 1 < p.size(); i += 2) {
                auto back = bus->forward(p[i], p[i + 1], now);
                if (back.answered) ans.push_back(back.value);
                else if (i == 6) return true;  // no gear there
            }
            send_frame(MCU_CMD_SCENE_DATA, ans);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orvsim
