// Device-type-1 queries: the MCU sends DTR0 (timing queries), ENABLE DEVICE TYPE 1 and the query
// to the bus and returns the gear's answer as 00 ch [selector] a op answer.
#include "sim_mcu.h"

namespace orvsim {

void Simulator::on_dt1_query(DaliBus* bus, const Bytes& p, uint64_t now) {
    if (p.size() != 6 && p.size() != 8) {
        note("emergency query with " + std::to_string(p.size()) + " payload bytes");
        return;
    }
    if (!bus) return;
    size_t i = 2;
    uint8_t sel = 0;
    if (p.size() == 8) {
        sel = p[3];
        bus->forward(p[2], p[3], now);
        i = 4;
    }
    bus->forward(p[i], p[i + 1], now);
    auto back = bus->forward(p[i + 2], p[i + 3], now);
    if (!back.answered) return;
    if (p.size() == 8)
        bus_reply(false, 0x2002, Bytes{p[0], p[1], sel, p[i + 2], p[i + 3], back.value});
    else
        bus_reply(false, 0x2002, Bytes{p[0], p[1], p[i + 2], p[i + 3], back.value});
}

}  // namespace orvsim
