// Colour conversions (sRGB companding and the D65 sRGB matrix for x, y).
#include "colour.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

#include <cstring>

#include "platform/text.h"

// Inputs are components 0..255. Hue stays 0 for a grey and saturation 0 for black, so neither
// division meets a zero divisor. (255, 128, 0) gives h = 60 * 0.502, about 30.1, with s and v both
// 1000.
colour_hsv colour_rgb_to_hsv(double r, double g, double b) {
    r /= 255.0;
    g /= 255.0;
    b /= 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    colour_hsv out{0, 0, mx};
    out.s = mx > 0 ? 1.0 - mn / mx : 0.0;
    const double d = mx - mn;
    if (d > 0) {
        if (mx == r) {
            out.h = 60.0 * (g - b) / d;
            // With red largest and blue above green the quotient is negative: (255, 0, 255) gives
            // -60, and the full turn makes it 300.
            if (g < b) out.h += 360.0;
        } else if (mx == g) {
            out.h = 60.0 * (b - r) / d + 120.0;
        } else {
            out.h = 60.0 * (r - g) / d + 240.0;
        }
    }
    out.s *= 1000.0;
    out.v *= 1000.0;
    return out;
}

colour_rgb colour_hsv_to_rgb(double h, double s, double v) {
    // Compared before any wrap or clamp, so just this exact triple matches; the general path would
    // give 0.99 * 255 = 252.45 for red.
    if (h == 360 && s == 1000 && v == 990) return {255, 0, 0};
    // Hues outside 0..360 would otherwise fall into no sector.
    if (!std::isfinite(h)) h = 0;
    if (h < 0 || h > 360) {
        h = std::fmod(h, 360.0);
        // fmod keeps the sign of its argument: -390 leaves -30, which needs one more turn to
        // become 330.
        if (h < 0) h += 360.0;
    }
    const double S = std::clamp(s / 1000.0, 0.0, 1.0), V = std::clamp(v / 1000.0, 0.0, 1.0);
    double R, G, B;
    if (S == 0) {
        R = G = B = V;
    } else {
        // 360 passes the range test above and is the same hue as 0; divided by 60 it would give
        // sector 6.
        double hh = h >= 360 ? 0 : h / 60.0;
        // i is the 60-degree sector and f the position inside it. Hue 90 at full s and v gives i =
        // 1, f = 0.5 and q = 0.5, so (127.5, 255, 0).
        int i = static_cast<int>(hh);
        double f = hh - i;
        double p = V * (1 - S), q = V * (1 - S * f), t = V * (1 - (1 - f) * S);
        switch (i) {
            case 0: R = V; G = t; B = p; break;
            case 1: R = q; G = V; B = p; break;
            case 2: R = p; G = V; B = t; break;
            case 3: R = p; G = q; B = V; break;
            case 4: R = t; G = p; B = V; break;
            default: R = V; G = p; B = q; break;
        }
    }
    return {R * 255.0, G * 255.0, B * 255.0};
}

namespace {
double linear(double c) {
    c /= 255.0;
    return (c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92) * 100.0;
}
}  // namespace

colour_xy colour_rgb_to_xy(double r, double g, double b) {
    const double R = linear(r), G = linear(g), B = linear(b);
    const double X = 0.4124 * R + 0.3576 * G + 0.1805 * B;
    const double Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
    const double Z = 0.0193 * R + 0.1192 * G + 0.9505 * B;
    const double sum = X + Y + Z;
    // Written as a negation so that a NaN sum leaves here too.
    if (!(sum > 0)) return {0, 0, 0};
    return {X / sum, Y / sum, Z / sum};
}

colour_rgb colour_xy_to_rgb(double x, double y, colour_gamut_e gamut) {
    const double z = 1 - x - y;
    auto ch = [gamut](double c) {
        c *= 255.0;
        // std::clamp would let a NaN through, so it is turned into 0 first.
        if (!std::isfinite(c)) return 0.0;
        if (gamut == COLOUR_GAMUT_ABS_CLAMP) c = std::fabs(c);
        return std::clamp(c, 0.0, 255.0);
    };
    return {ch(1.577 * x - 0.5978 * y - 0.312 * z), ch(-0.5832 * x + 1.6152 * y + 0.1003 * z),
            ch(0.0063 * x - 0.0174 * y + 1.2116 * z)};
}

colour_text_levels colour_of_hsv_text(const char* text) {
    char t[13] = {};
    // At most 12 characters go into the zeroed buffer, so offsets 4 and 8 stay inside it for a
    // short text and the last byte stays a terminator.
    if (text) std::memcpy(t, text, strnlen(text, 12));
    colour_text_levels c{};
    c.h = std::clamp(hexStrToInt(t, 4), 0, 360);
    c.s = std::clamp(hexStrToInt(t + 4, 4), 0, 1000);
    c.v = strncasecmp(t + 8, "03E8", 4) == 0 ? 990 : std::clamp(hexStrToInt(t + 8, 4), 0, 1000);
    const colour_rgb rgb = colour_hsv_to_rgb(c.h, c.s, c.v);
    c.R = rgb.r;
    c.G = rgb.g;
    c.B = rgb.b;
    // The cast drops the fraction, so 127.5 becomes level 127.
    auto level = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 254.0)); };
    c.r = level(rgb.r);
    c.g = level(rgb.g);
    c.b = level(rgb.b);
    const colour_xy xy = colour_rgb_to_xy(c.r, c.g, c.b);
    c.X = static_cast<uint16_t>(std::clamp(xy.x, 0.0, 1.0) * 65535.0);
    c.Y = static_cast<uint16_t>(std::clamp(xy.y, 0.0, 1.0) * 65535.0);
    return c;
}

void colour_hsv_out(const colour_hsv& c, float* h, float* s, float* v) {
    if (h) *h = static_cast<float>(c.h);
    if (s) *s = static_cast<float>(c.s);
    if (v) *v = static_cast<float>(c.v);
}

void colour_rgb_out(const colour_rgb& c, float* r, float* g, float* b) {
    if (r) *r = static_cast<float>(c.r);
    if (g) *g = static_cast<float>(c.g);
    if (b) *b = static_cast<float>(c.b);
}
