// Reads text back from a front-panel picture with the display's own fonts: each character cell
// of a line is matched against every glyph, lit or inverted. Cells that match none read '?'.
#pragma once
#include <string>

#include "key_oled/oled_api.h"

namespace paneltext {

// px(x, y): whether the pixel is lit. A line of text drawn from column 0 at pixel row y.
template <typename Px>
std::string read_line(const Px& px, int y, int size = 8, int cells = 21) {
    int width = size == 16 ? 8 : 6;
    std::string out;
    for (int cell = 0; cell < cells; ++cell) {
        int x0 = cell * width;
        if (x0 + width > 128) break;
        char found = '?';
        for (int ch = 32; ch <= (size == 8 ? 123 : 126) && found == '?'; ++ch)
            for (int mode = 1; mode >= 0 && found == '?'; --mode) {
                bool same = true;
                for (int c = 0; c < width && same; ++c)
                    for (int k = 0; k < size && same; ++k) {
                        if (y + k >= 64) continue;
                        bool bit;
                        if (size == 8) {
                            bit = (asc2_0806[(ch - 32) * 6 + c] >> k) & 1u;
                        } else {
                            const uint8_t* f = size == 12 ? asc2_1206 : asc2_1608;
                            bit = (f[((ch - 32) * width + c) * 2 + k / 8] >> (k % 8)) & 1u;
                        }
                        same = px(x0 + c, y + k) == (bit == (mode == 1));
                    }
                if (same) found = static_cast<char>(ch);
            }
        out += found;
    }
    return out;
}

// Whether the cell at the start of the line is drawn inverted (the menu's selected line).
template <typename Px>
bool inverted(const Px& px, int y) {
    return px(0, y);
}

}  // namespace paneltext
