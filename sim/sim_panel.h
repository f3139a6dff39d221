// The gateway's front panel as a person would see it: the display's record stream (two bytes
// {value, kind} per record; kind 0 an SSD1306 command, 1 a data byte, others the driver's own)
// decoded into 128 x 64 pixels in page-addressing mode, and the picture written as a PNG.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvsim {

class PanelDecoder {
public:
    // Feeds raw bytes of the stream; a record split across calls is kept until complete.
    void feed(const uint8_t* data, size_t len);
    bool pixel(int x, int y) const;
    // The display memory: one byte per column and page, bit n is row page * 8 + n.
    const std::array<std::array<uint8_t, 128>, 8>& ram() const { return ram_; }
    bool on() const { return on_; }
    bool inverted() const { return inverted_; }
    size_t records() const { return records_; }
    // 128 x 64 rows of '#' and '.', one line per pixel row, for tests and logs.
    std::string ascii() const;

private:
    void command(uint8_t c);
    std::array<std::array<uint8_t, 128>, 8> ram_{};
    int page_ = 0;
    int column_ = 0;
    int args_ = 0;          // argument bytes still owed to the last command
    bool on_ = false;
    bool inverted_ = false;
    bool half_ = false;
    uint8_t first_ = 0;
    size_t records_ = 0;
};

// A grey-scale PNG (8 bits per pixel, rows top first) of w x h; stored deflate blocks, so no
// compression library is needed.
std::string png_gray(const uint8_t* pixels, int w, int h);

// The panel as a PNG, each pixel scale x scale, lit pixels light on black.
std::string panel_png(const PanelDecoder& panel, int scale);

// The front panel of a gateway root: the display device as a FIFO the simulator reads, and the
// key and LED lines as sysfs value files it presses and reads.
class FrontPanel {
public:
    // Makes root/dev/oled_sunxi a FIFO (unless it is one) and lays the key and LED lines
    // (four-bus keys 200, 201, 271, 272; one-bus key 123 and LED 122) released and off, each
    // with its direction file.
    bool open(const std::string& root, std::string* err);
    int fd() const { return fd_; }
    // Reads what the gateway wrote to the display.
    void drain();
    const PanelDecoder& display() const { return decoder_; }
    // Key name ESC, UP, DOWN, ENTER or KEY (the one-bus key); false for another name.
    bool set_key(const std::string& name, bool pressed);
    // Presses now and releases at now_ms + hold_ms (through tick).
    bool press_for(const std::string& name, long hold_ms, uint64_t now_ms);
    void tick(uint64_t now_ms);
    // The one-bus LED: 1 on, 0 off, -1 not written yet.
    int led() const;
    // An XHTML section for the live view: the panel picture (png_name beside the page) and the LED.
    std::string section(const std::string& png_name) const;

private:
    std::string root_;
    int fd_ = -1;
    PanelDecoder decoder_;
    std::string pending_key_;
    uint64_t release_at_ = 0;
};

}  // namespace orvsim
