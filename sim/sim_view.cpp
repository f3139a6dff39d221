/*
 * Draws the simulated DALI buses as one XHTML page and writes it to disk. render_view goes through
 * the buses by channel and appends a card for each control gear and a list entry for each input
 * device to a single string stream. A card's colour is found in two steps: full_colour picks the
 * colour at full output from the gear's colour state, then the level darkens it for the bulb. No
 * state is kept between calls, and all levels on a page are taken at the one time passed in.
 * write_view then puts the finished page in place with a rename.
 */
#include "sim/sim_view.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace orvsim {

namespace {

// Fits both element text and quoted attributes, hence the two quote characters. The cast to
// unsigned char keeps the bytes of UTF-8 letters, which would be negative and dropped where char
// is signed. Line breaks are dropped too.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Control characters are not allowed in XML text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

struct rgb_t {
    double r, g, b;  // 0..1
};

std::string hex_colour(rgb_t c) {
    // Clamping keeps each channel to two hex digits, so the text fits the eight-byte buffer with
    // its final zero. 0.5 becomes 128, written as 80.
    auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
    return buf;
}

// Black-body colour of a temperature in kelvin (a fit good to a few percent from 1,000 to 40,000 K).
rgb_t kelvin_rgb(double k) {
    // The fit works in hundreds of kelvin and changes formula at 6600 K. For 3000 K, t is 30,
    // which gives about 255, 177 and 110, shown as #ffb16e.
    double t = std::clamp(k, 1000.0, 40000.0) / 100.0;
    double r, g, b;
    if (t <= 66) {
        r = 255;
        g = 99.4708025861 * std::log(t) - 161.1195681661;
        // Blue has already fallen to zero at t = 19, and the test also keeps the logarithm away
        // from t = 10, where its argument would be 0.
        b = t <= 19 ? 0 : 138.5177312231 * std::log(t - 10) - 305.0447927307;
    } else {
        r = 329.698727446 * std::pow(t - 60, -0.1332047592);
        g = 288.1221695283 * std::pow(t - 60, -0.0755148492);
        b = 255;
    }
    return {std::clamp(r, 0.0, 255.0) / 255, std::clamp(g, 0.0, 255.0) / 255, std::clamp(b, 0.0, 255.0) / 255};
}

// CIE 1931 xy (DALI units of 1/65536) at full luminance to sRGB, scaled so the brightest channel is 1.
rgb_t xy_rgb(uint16_t xu, uint16_t yu) {
    double x = xu / 65536.0, y = yu / 65536.0;
    // y is the divisor below, so a missing or nearly zero value is shown as white.
    if (y <= 0.0001) return {1, 1, 1};
    double X = x / y, Y = 1.0, Z = (1 - x - y) / y;
    double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    double b = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
    // Colours outside the sRGB range give negative channels, which are cut to 0. Scaling by the
    // largest channel comes before the gamma step because the ratios hold only in linear light.
    r = std::max(r, 0.0), g = std::max(g, 0.0), b = std::max(b, 0.0);
    double m = std::max({r, g, b});
    if (m <= 0) return {1, 1, 1};
    auto gamma = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    return {gamma(r / m), gamma(g / m), gamma(b / m)};
}

// The order of the tests decides which colour wins when a gear has several kinds: channels first,
// then temperature, then xy. A type 8 gear with no usable value falls through to the warm white of
// a plain lamp.
rgb_t full_colour(const ControlGear& g) {
    if (g.device_type == 8) {
        int n = g.rgbwaf_channels();
        if (n >= 3) {
            // White is added equally to all three channels and the sum scaled back to 1: R 254, W
            // 127 gives 1.5, 0.5, 0.5 and so 1, 0.33, 0.33. Channels after the fourth do not
            // affect the picture.
            double w = n >= 4 ? g.rgbwaf[3] / 254.0 : 0.0;
            rgb_t c{g.rgbwaf[0] / 254.0 + w, g.rgbwaf[1] / 254.0 + w, g.rgbwaf[2] / 254.0 + w};
            double m = std::max({c.r, c.g, c.b});
            // With the colour channels and white at 0 the lamp is black; returning here also
            // avoids a division by zero.
            if (m <= 0) return {0, 0, 0};
            return {c.r / m, c.g / m, c.b / m};
        }
        // tc is in mireds, so 250 gives 4000 K. 0 and 0xFFFF count as no temperature set.
        if ((g.colour_features & 0x02) && g.tc > 0 && g.tc != 0xFFFF) return kelvin_rgb(1e6 / g.tc);
        if (g.colour_features & 0x01) return xy_rgb(g.x, g.y);
    }
    return kelvin_rgb(3000);  // a plain LED lamp: warm white
}

// Light output of an arc power level in percent (the standard logarithmic curve), 0 when off.
double light_percent(uint8_t level) {
    // Off needs its own case, since the curve never reaches 0. It runs from 0.1 % at level 1 to
    // 100 % at 254, with level 128 at only about 3.2 %.
    if (level == 0) return 0;
    return std::pow(10.0, (static_cast<double>(level) - 1) * 3 / 253 - 1);
}

// Tests the colour kinds in the same order as full_colour, so the text describes the colour drawn.
// It is empty when there is none to name, and the card then leaves it out.
std::string colour_text(const ControlGear& g) {
    if (g.device_type != 8) return "";
    int n = g.rgbwaf_channels();
    std::ostringstream o;
    if (n >= 3) {
        static const char* names[] = {"R", "G", "B", "W", "A", "F"};
        for (int i = 0; i < n && i < 6; ++i) o << (i ? " " : "") << names[i] << " " << int(g.rgbwaf[size_t(i)]);
    } else if ((g.colour_features & 0x02) && g.tc > 0 && g.tc != 0xFFFF) {
        o << std::lround(1e6 / g.tc) << " K";
    } else if (g.colour_features & 0x01) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "x %.3f y %.3f", g.x / 65536.0, g.y / 65536.0);
        o << buf;
    }
    return o.str();
}

std::string address_text(uint8_t short_addr) {
    return short_addr <= 63 ? "A" + std::to_string(short_addr) : std::string("no address");
}

const char* instance_name(uint8_t type) {
    switch (type) {
        case 1: return "push button";
        case 2: return "absolute input";
        case 3: return "occupancy";
        case 4: return "light sensor";
        default: return "instance";
    }
}

// Goes into the page unescaped, so it must stay free of "<" and "&" for the XHTML to parse.
const char* kStyle =
    "body{font-family:sans-serif;background:#222;color:#ddd;margin:1em}"
    "h1{font-size:1.3em}h2{font-size:1.1em;margin:.8em 0 .3em}"
    ".lamps{display:flex;flex-wrap:wrap;gap:.6em}"
    ".lamp{width:11em;padding:.5em;border:1px solid #555;border-radius:.4em;background:#2c2c2c}"
    ".bulb{width:3em;height:3em;border-radius:50%;border:2px solid #666;margin-bottom:.3em}"
    ".addr{font-weight:bold}.name{font-size:.9em}.state,.member{font-size:.8em;color:#aaa}"
    ".fault{color:#f66}.inputs{font-size:.85em;margin-top:.4em}.time{color:#888;font-size:.8em}";

void render_lamp(std::ostringstream& o, uint8_t channel, const ControlGear& g, uint64_t now) {
    const uint8_t level = g.level_at(now);
    const double pct = light_percent(level);
    const rgb_t full = full_colour(g);
    // Shown brightness follows perceived lightness of the light output, not the level number.
    const double k = level ? std::pow(pct / 100.0, 1 / 2.2) : 0.0;
    // Level 128 gives about 3.2 % light and a factor k near 0.21, so a dimmed lamp stays visible
    // where the plain percentage would look almost black.
    const std::string shown = hex_colour({full.r * k, full.g * k, full.b * k});
    std::string groups, scenes;
    // Groups become bit numbers with spaces between, so 0x0005 reads "0 2". Scenes below read
    // "3:128" for scene 3 at level 128, leaving out those that hold DALI_MASK.
    for (int i = 0; i < 16; ++i)
        if (g.groups & (1u << i)) groups += (groups.empty() ? "" : " ") + std::to_string(i);
    for (int i = 0; i < 16; ++i)
        if (g.scenes[size_t(i)] != DALI_MASK)
            scenes += (scenes.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(g.scenes[size_t(i)]);
    // Gear without a short address is named by its random address after an "x", which keeps it
    // apart from the ids made of short addresses.
    const std::string id = "lamp-" + std::to_string(channel) + "-" +
                           (g.short_addr <= 63 ? std::to_string(g.short_addr) : "x" + std::to_string(g.random_addr));
    char pct_text[32];
    // Below 10 % one decimal is shown, because the low levels would otherwise all round to 0 or 1;
    // level 1 reads 0.1, while off reads a plain 0.
    std::snprintf(pct_text, sizeof pct_text, pct >= 10 || pct == 0 ? "%.0f" : "%.1f", pct);
    const std::string colour = colour_text(g);
    // data-colour holds the colour at full output and does not change with dimming; the dimmed one
    // is only in the bulb's style.
    o << "<div class=\"lamp\" id=\"" << id << "\" data-channel=\"" << int(channel) << "\" data-short=\""
      << (g.short_addr <= 63 ? std::to_string(g.short_addr) : std::string("none")) << "\" data-level=\""
      << int(level) << "\" data-colour=\"" << hex_colour(full) << "\" data-groups=\"" << groups
      << "\" data-scenes=\"" << scenes << "\">";
    o << "<div class=\"bulb\" style=\"background-color:" << shown << "\"></div>";
    o << "<div class=\"addr\">" << address_text(g.short_addr) << "</div>";
    o << "<div class=\"name\">" << escape(g.name.empty() ? "(no name)" : g.name) << "</div>";
    o << "<div class=\"state\">" << (level ? "on" : "off") << ", level " << int(level) << " (" << pct_text << " %)";
    if (!colour.empty()) o << ", " << escape(colour);
    if (g.fading(now)) o << ", fading to " << int(g.fade_to);
    o << "</div>";
    if (g.lamp_failure) o << "<div class=\"fault\">lamp failure</div>";
    if (g.unplugged) o << "<div class=\"fault\">unplugged</div>";
    o << "<div class=\"member\">groups: " << (groups.empty() ? "none" : groups) << "</div>";
    o << "<div class=\"member\">scenes: " << (scenes.empty() ? "none" : scenes) << "</div>";
    o << "</div>\n";
}

// With a name the instance kinds follow in brackets, without one they stand alone. When nothing
// has happened yet data-last-event is empty, while the visible text says "none".
void render_input(std::ostringstream& o, uint8_t channel, const InputDevice& d) {
    std::string kinds;
    for (uint8_t t : d.instances) kinds += (kinds.empty() ? "" : ", ") + std::string(instance_name(t));
    o << "<li class=\"input\" id=\"input-" << int(channel) << "-"
      << (d.short_addr <= 63 ? std::to_string(d.short_addr) : std::string("none")) << "\" data-last-event=\""
      << escape(d.last_event) << "\"><b>" << address_text(d.short_addr) << "</b> "
      << (d.name.empty() ? std::string() : escape(d.name) + " (") << escape(kinds) << (d.name.empty() ? "" : ")")
      << ": last event " << (d.last_event.empty() ? std::string("none") : escape(d.last_event))
      << (d.unplugged ? " (unplugged)" : "") << "</li>\n";
}

}  // namespace

std::string lamp_colour(const ControlGear& g) { return hex_colour(full_colour(g)); }

std::string render_view(const std::map<uint8_t, DaliBus>& buses, uint64_t now_ms, const std::string& variant) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      << "<meta charset=\"utf-8\"/>\n<meta http-equiv=\"refresh\" content=\"1\"/>\n"
      << "<title>orvantik-sim: the simulated buses</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
      << "<h1>Simulated DALI buses (" << escape(variant) << " MCU)</h1>\n";
    char t[64];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(now_ms) / 1000.0);
    o << "<p class=\"time\">simulator time " << t << " s; this page reloads every second</p>\n";
    if (buses.empty()) o << "<p>No bus.</p>\n";
    for (const auto& [channel, bus] : buses) {
        // Channels and levels are cast to int because a stream would print a uint8_t as a
        // character.
        o << "<section class=\"bus\" id=\"bus-" << int(channel) << "\">\n<h2>Channel " << int(channel) << ": "
          << bus.gear.size() << " control gear, " << bus.inputs.size() << " input devices</h2>\n"
          << "<div class=\"lamps\">\n";
        for (const auto& g : bus.gear) render_lamp(o, channel, g, now_ms);
        o << "</div>\n";
        if (!bus.inputs.empty()) {
            o << "<ul class=\"inputs\">\n";
            for (const auto& d : bus.inputs) render_input(o, channel, d);
            o << "</ul>\n";
        }
        o << "</section>\n";
    }
    o << "</body>\n</html>\n";
    return o.str();
}

// Writes to a temporary file beside the target and renames it, so a browser reloading the page
// meets either the old page or the whole new one. On failure the old page stays.
bool write_view(const std::string& path, const std::string& page) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered data may fail to reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace orvsim
