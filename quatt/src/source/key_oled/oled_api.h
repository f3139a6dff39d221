// Drawing layer of the 128 x 64 front-panel display: a frame buffer, text in three fonts, and
// the copy to the panel. The panel's controller takes SSD1306 page-addressing commands; every
// byte goes to "/dev/oled_sunxi" as one record {value, kind} (kind 0 command, 1 data), each
// record its own open, write and close. A display that cannot be opened only makes the call
// return -1.
#pragma once
#include <cstdint>

// One byte per column and page; bit n is pixel row page * 8 + n. Columns 0..127 are shown.
extern uint8_t OLED_GRAM[144][8];

// Glyph index = character code - 32. 6 x 8: one byte per column, codes 32..123. 6 x 12 and
// 8 x 16: two bytes per column (upper 8 rows first), codes 32..126.
extern const uint8_t* const asc2_0806;   // 552 bytes
extern const uint8_t* const asc2_1206;   // 1140 bytes
extern const uint8_t* const asc2_1608;   // 1520 bytes

enum oled_record_kind_e { OLED_CMD = 0, OLED_DATA = 1 };

// Start sequence of the driver and controller, then a cleared panel; 0 or -1.
int OLED_Init();
// Zeroes the frame buffer and the panel; 0 or -1.
int OLED_Clear();
// Copies the frame buffer to the panel, page by page; 0 or -1.
int OLED_Refresh();
// Draws chr from column x, pixel row y (top of the glyph) in font size1 (8, 12 or 16); mode 1
// lit glyph on dark, mode 0 inverted. Stops at the first character outside 32..126.
void OLED_ShowString(uint8_t x, uint8_t y, const char* chr, uint8_t size1, uint8_t mode);
