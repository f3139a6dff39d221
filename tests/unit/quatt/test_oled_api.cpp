// Display driver: glyphs land in the frame buffer where the panel shows them (odd rows across two
// pages, inverted cells, the fonts' code ranges, the tall fonts' lower halves), and one refresh
// is exactly the page-addressing records the panel's controller needs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "key_oled/oled_api.h"
#include "sim/sim_panel.h"
#include "testutil/temp_root.h"

namespace {

bool gram(int x, int y) { return (OLED_GRAM[x][y / 8] >> (y % 8)) & 1u; }

// Column c, row k of a glyph straight from the font tables.
bool font_bit(char ch, int size, int c, int k) {
    int g = ch - 32;
    if (size == 8) return (asc2_0806[g * 6 + c] >> k) & 1u;
    int cols = size == 12 ? 6 : 8;
    const uint8_t* f = size == 12 ? asc2_1206 : asc2_1608;
    return (f[(g * cols + c) * 2 + k / 8] >> (k % 8)) & 1u;
}

struct Cell {
    char ch;
    int size, width, x, y, mode;
};

class OledTest : public ::testing::Test {
protected:
    void SetUp() override {
        memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        root.write("/dev/oled_sunxi", "");
    }
    std::string stream() const { return root.read("/dev/oled_sunxi"); }
    TempRoot root;
};

TEST_F(OledTest, GlyphCellsMatchTheFontWhereverTheyAreDrawn) {
    const Cell cells[] = {
        {'A', 8, 6, 3, 5, 1},    {'A', 8, 6, 3, 5, 0},    {'g', 12, 6, 40, 13, 1}, {'W', 12, 6, 0, 0, 0},
        {'8', 16, 8, 100, 7, 1}, {'Q', 16, 8, 119, 47, 0}, {'{', 8, 6, 60, 56, 1},  {'~', 12, 6, 10, 51, 1},
    };
    for (const Cell& c : cells) {
        memset(OLED_GRAM, 0xA5, sizeof OLED_GRAM);  // a busy background the cell must overwrite
        char text[2] = {c.ch, 0};
        OLED_ShowString(static_cast<uint8_t>(c.x), static_cast<uint8_t>(c.y), text, static_cast<uint8_t>(c.size),
                        static_cast<uint8_t>(c.mode));
        for (int col = 0; col < c.width; ++col)
            for (int k = 0; k < c.size && c.y + k < 64; ++k)
                ASSERT_EQ(gram(c.x + col, c.y + k), font_bit(c.ch, c.size, col, k) == (c.mode == 1))
                    << c.ch << " size " << c.size << " mode " << c.mode << " at " << col << "," << k;
        // Outside the cell the background is untouched.
        auto background = [](int y) { return ((0xA5 >> (y % 8)) & 1) != 0; };
        for (int k = 0; k < 64; ++k) {
            if (c.x > 0) {
                ASSERT_EQ(gram(c.x - 1, k), background(k));
            }
            if (c.x + c.width < 144) {
                ASSERT_EQ(gram(c.x + c.width, k), background(k));
            }
        }
        if (c.y > 0) {
            ASSERT_EQ(gram(c.x, c.y - 1), background(c.y - 1));
        }
        if (c.y + c.size < 64) {
            ASSERT_EQ(gram(c.x, c.y + c.size), background(c.y + c.size));
        }
    }
}

TEST_F(OledTest, FontsAreDrawnAndAdvanceByTheirWidths) {
    // Every printable glyph of the tall fonts has ink, and the 8-pixel font up to '{'.
    for (char ch = 33; ch <= 126; ++ch) {
        bool ink12 = false, ink16 = false, ink8 = false;
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 16; ++k) {
                if (c < 6 && k < 12) ink12 |= font_bit(ch, 12, c, k);
                ink16 |= font_bit(ch, 16, c, k);
                if (ch <= 123 && c < 6 && k < 8) ink8 |= font_bit(ch, 8, c, k);
            }
        EXPECT_TRUE(ink12 && ink16 && (ch > 123 || ink8)) << ch;
    }
    // The tall fonts use their lower byte: 'g' has ink below row 8 in both.
    bool low12 = false, low16 = false;
    for (int c = 0; c < 6; ++c)
        for (int k = 8; k < 12; ++k) low12 |= font_bit('g', 12, c, k);
    for (int c = 0; c < 8; ++c)
        for (int k = 8; k < 16; ++k) low16 |= font_bit('g', 16, c, k);
    EXPECT_TRUE(low12 && low16);

    // Advance: 6 columns for 8 and 12, 8 for 16; inverted cells make the widths visible.
    const struct {
        int size, advance;
    } fonts[] = {{8, 6}, {12, 6}, {16, 8}};
    for (auto f : fonts) {
        memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        OLED_ShowString(0, 0, "   ", static_cast<uint8_t>(f.size), 0);
        EXPECT_TRUE(gram(3 * f.advance - 1, 0)) << f.size;
        EXPECT_FALSE(gram(3 * f.advance, 0)) << f.size;
        EXPECT_TRUE(gram(0, f.size - 1)) << f.size;
        EXPECT_FALSE(gram(0, f.size)) << f.size;
    }
}

TEST_F(OledTest, DrawingStopsAtTheFontBoundaries) {
    // The first character outside 32..126 ends the text.
    const char* stops[] = {"  \x7f  ", "  \n  ", "  \x1f  ", "  \xc3\xa9  "};
    for (const char* s : stops) {
        memset(OLED_GRAM, 0, sizeof OLED_GRAM);
        OLED_ShowString(0, 0, s, 12, 0);
        EXPECT_TRUE(gram(11, 0)) << "two cells drawn";
        EXPECT_FALSE(gram(12, 0)) << "nothing after the stop";
    }
    // The 8-pixel font has no glyphs above '{': '|', '}' and '~' leave their cells alone but
    // still take their place.
    memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    OLED_ShowString(0, 0, "{|}~ ", 8, 0);
    EXPECT_TRUE(gram(5, 0));     // '{' inverted: its blank column is lit
    for (int x = 6; x < 24; ++x)
        for (int y = 0; y < 8; ++y) ASSERT_FALSE(gram(x, y)) << x << "," << y;
    EXPECT_TRUE(gram(24, 0));    // the space after them is drawn at column 24
    // Text running off the right or bottom edge is cut, not wrapped.
    memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    OLED_ShowString(138, 60, "AB", 16, 0);
    for (int x = 0; x < 144; ++x) ASSERT_FALSE(gram(x, 0)) << x;
    EXPECT_TRUE(gram(143, 63));
}

TEST_F(OledTest, OneRefreshIsEightPagesOfAddressThenData) {
    OLED_ShowString(0, 5, "IP:192.0.2.10", 8, 1);
    OLED_ShowString(10, 30, "SN", 16, 0);
    ASSERT_EQ(OLED_Refresh(), 0);
    std::string s = stream();
    ASSERT_EQ(s.size(), 8u * 131u * 2u);
    size_t at = 0;
    for (int page = 0; page < 8; ++page) {
        const uint8_t head[] = {static_cast<uint8_t>(0xB0 + page), 0x00, 0x10};
        for (uint8_t c : head) {
            ASSERT_EQ(static_cast<uint8_t>(s[at]), c) << "page " << page;
            ASSERT_EQ(s[at + 1], 0);
            at += 2;
        }
        for (int col = 0; col < 128; ++col, at += 2) {
            ASSERT_EQ(static_cast<uint8_t>(s[at]), OLED_GRAM[col][page]) << page << "," << col;
            ASSERT_EQ(s[at + 1], 1);
        }
    }
    // The same stream decoded is the frame buffer.
    orvsim::PanelDecoder panel;
    panel.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(panel.pixel(x, y), gram(x, y)) << x << "," << y;
}

TEST_F(OledTest, InitStartsTheDriverAndLeavesABlankPanelOn) {
    memset(OLED_GRAM, 0xFF, sizeof OLED_GRAM);
    ASSERT_EQ(OLED_Init(), 0);
    std::string s = stream();
    const uint8_t start[] = {0, 11, 0, 13, 0, 15, 0, 17, 0, 19, 0, 14, 0, 15, 0xAE, 0, 0x00, 0, 0x10, 0};
    ASSERT_GE(s.size(), sizeof start);
    EXPECT_EQ(s.compare(0, sizeof start, reinterpret_cast<const char*>(start), sizeof start), 0);
    EXPECT_EQ(s.size(), (7u + 29u + 8u * 131u + 3u) * 2u);
    orvsim::PanelDecoder panel;
    panel.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_TRUE(panel.on());
    EXPECT_FALSE(panel.inverted());
    for (int y = 0; y < 64; ++y) ASSERT_FALSE(panel.pixel(0, y));
    for (auto& col : OLED_GRAM)
        for (uint8_t b : col) ASSERT_EQ(b, 0);
}

TEST_F(OledTest, AMissingDisplayFailsTheCallAndKeepsTheBuffer) {
    std::remove(root.path("/dev/oled_sunxi").c_str());
    OLED_ShowString(0, 0, "Alerts", 8, 1);
    uint8_t before[144][8];
    memcpy(before, OLED_GRAM, sizeof before);
    EXPECT_EQ(OLED_Refresh(), -1);
    EXPECT_EQ(OLED_Clear(), -1);  // cleared in memory all the same
    OLED_ShowString(0, 0, "Alerts", 8, 1);
    EXPECT_EQ(memcmp(before, OLED_GRAM, sizeof before), 0);
    // The display appears: the next call starts from the beginning.
    root.write("/dev/oled_sunxi", "");
    EXPECT_EQ(OLED_Refresh(), 0);
    EXPECT_EQ(stream().size(), 8u * 131u * 2u);
}

}  // namespace
