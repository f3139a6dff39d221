// Front-panel display driver (see oled_api.h).
#include "key_oled/oled_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"

// Renders text into a memory frame buffer and copies that buffer to the panel as single-byte
// command and data records. Text drawing touches only OLED_GRAM, so it shows on the panel after
// the next OLED_Refresh; OLED_Init comes first, because it starts the driver and sets up the
// controller. Panel calls stop at the first failed record and return -1, which can leave the panel
// partly updated. The buffer has no lock, so drawing and refreshing must not overlap on different
// threads.
uint8_t OLED_GRAM[144][8];

namespace {

constexpr int kColumns = 128;
constexpr int kPages = 8;

// One record, one open/write/close: that is what the display driver expects. Non-blocking, so
// a capture FIFO nobody reads fails at once instead of stopping the menu.
int send_record(uint8_t value, uint8_t kind) {
    // Without O_CREAT a missing device node fails here instead of becoming an ordinary file that
    // swallows the records.
    int fd = open(plat_path("/dev/oled_sunxi").c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("OLED file open failed!\r");
        return -1;
    }
    const uint8_t rec[2] = {value, kind};
    bool wrote = write(fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    if (!wrote) printf("OLED file write failed!\r");
    if (close(fd) != 0 && wrote) {
        printf("OLED file close failed!\r");
        return -1;
    }
    return wrote ? 0 : -1;
}

int cmd(uint8_t c) { return send_record(c, OLED_CMD); }

int page_start(int page) {
    if (cmd(static_cast<uint8_t>(0xB0 + page)) != 0) return -1;
    if (cmd(0x00) != 0) return -1;
    return cmd(0x10);
}

// Maps pixel row y + k to page row / 8 and bit row % 8, so a glyph need not start on a page
// boundary: y = 12, k = 5 gives row 17, which is page 2, bit 1.
void draw_byte(int column, int y, uint8_t bits, int rows, uint8_t mode) {
    if (column >= 144) return;
    for (int k = 0; k < rows; ++k) {
        int row = y + k;
        if (row >= kPages * 8) return;
        bool set = (bits >> k) & 1u;
        uint8_t mask = static_cast<uint8_t>(1u << (row % 8));
        // Mode 1 lights the set font bits, mode 0 the clear ones; the remaining pixels are
        // cleared, so new text fully replaces what was under it.
        if (set == (mode == 1))
            OLED_GRAM[column][row / 8] = static_cast<uint8_t>(OLED_GRAM[column][row / 8] | mask);
        else
            OLED_GRAM[column][row / 8] = static_cast<uint8_t>(OLED_GRAM[column][row / 8] & ~mask);
    }
}

void show_char(int x, int y, char ch, uint8_t size1, uint8_t mode) {
    int glyph = static_cast<unsigned char>(ch) - 32;
    if (size1 == 8) {
        if (ch > 123) return;
        for (int c = 0; c < 6; ++c) draw_byte(x + c, y, asc2_0806[glyph * 6 + c], 8, mode);
        return;
    }
    int cols = size1 == 12 ? 6 : 8;
    const uint8_t* font = size1 == 12 ? asc2_1206 : asc2_1608;
    for (int c = 0; c < cols; ++c) {
        // Two bytes per column: 'A' (65 - 32 = 33) in the 6 x 12 font starts at (33 * 6 + 0) * 2 =
        // 396.
        const uint8_t* col = font + (glyph * cols + c) * 2;
        draw_byte(x + c, y, col[0], 8, mode);
        draw_byte(x + c, y + 8, col[1], size1 - 8, mode);
    }
}

}  // namespace

int OLED_Init() {
    static const uint8_t kDriverStart[] = {11, 13, 15, 17, 19};
    for (uint8_t k : kDriverStart)
        if (send_record(0, k) != 0) return -1;
    static const uint8_t kSettle[] = {14, 15};
    for (uint8_t k : kSettle) {
        usleep(20000);
        if (send_record(0, k) != 0) return -1;
    }
    usleep(20000);
    static const uint8_t kSetup[] = {0xAE, 0x00, 0x10, 0x40, 0x81, 0xCF, 0xA1, 0xC8, 0xA6, 0xA8,
                                     0x3F, 0xD3, 0x00, 0xD5, 0x80, 0xD9, 0xF1, 0xDA, 0x12, 0xDB,
                                     0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF, 0xAF};
    for (uint8_t c : kSetup)
        if (cmd(c) != 0) return -1;
    if (OLED_Clear() != 0) return -1;
    for (uint8_t c : {0xB0, 0x10, 0x01})
        if (cmd(static_cast<uint8_t>(c)) != 0) return -1;
    return 0;
}

int OLED_Clear() {
    memset(OLED_GRAM, 0, sizeof OLED_GRAM);
    for (int page = 0; page < kPages; ++page) {
        if (page_start(page) != 0) return -1;
        for (int col = 0; col < kColumns; ++col)
            if (send_record(0, OLED_DATA) != 0) return -1;
    }
    return 0;
}

int OLED_Refresh() {
    // A full refresh is 8 * (3 + 128) = 1048 records, each with its own open and close, so call it
    // once after all drawing.
    for (int page = 0; page < kPages; ++page) {
        if (page_start(page) != 0) return -1;
        for (int col = 0; col < kColumns; ++col)
            if (send_record(OLED_GRAM[col][page], OLED_DATA) != 0) return -1;
    }
    return 0;
}

void OLED_ShowString(uint8_t x, uint8_t y, const char* chr, uint8_t size1, uint8_t mode) {
    if (!chr || (size1 != 8 && size1 != 12 && size1 != 16)) return;
    int advance = size1 == 16 ? 8 : 6;
    int col = x;
    for (const char* p = chr; *p >= 32 && *p <= 126; ++p) {
        show_char(col, y, *p, size1, mode);
        col += advance;
    }
}
