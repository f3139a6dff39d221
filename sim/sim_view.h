// A live picture of the simulated buses for a person watching: one HTML page (well-formed XHTML
// that reloads itself every second, no script) with each bus as a row of lamps (short address,
// name, level as brightness, colour or colour temperature as the lamp's colour, groups, scenes)
// and the input devices with their last event. Each lamp's state is also in data-* attributes.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "sim/sim_dali.h"

namespace orvsim {

// The page for buses (by channel) at simulator time now_ms; variant names the MCU variant.
std::string render_view(const std::map<uint8_t, DaliBus>& buses, uint64_t now_ms, const std::string& variant);

// The colour a lamp shows at full level, "#rrggbb": its RGB channels, xy point or colour
// temperature for device type 8, warm white otherwise.
std::string lamp_colour(const ControlGear& g);

// Writes page to path through a temporary file and a rename, so a browser never reads half a
// page; false when it cannot.
bool write_view(const std::string& path, const std::string& page);

}  // namespace orvsim
