// Front-panel decoder and PNG writer (see sim_panel.h).
#include "sim/sim_panel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace orvsim {

// Bytes arrive in pairs, a value and then its kind: 0 marks a command, 1 marks display data. half_
// and first_ outlive the call, so a pair cut in two by a read boundary is joined by the next call.
// A pair of another kind adds to records_ but changes nothing else. Nothing marks where a pair
// starts, so a single dropped byte would swap values and kinds from there on.
void PanelDecoder::feed(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (!half_) {
            first_ = data[i];
            half_ = true;
            continue;
        }
        half_ = false;
        ++records_;
        uint8_t value = first_, kind = data[i];
        if (kind == 0) {
            command(value);
        } else if (kind == 1) {
            ram_[static_cast<size_t>(page_)][static_cast<size_t>(column_)] = value;
            column_ = (column_ + 1) % 128;  // page mode wraps within the page
        }
    }
}

// Operands come as command records too, so args_ counts those still to be skipped; without it,
// 0x81 followed by 0xAF would switch the display on. The column is set in two halves: 0x05 then
// 0x13 gives 0x35, column 53.
void PanelDecoder::command(uint8_t c) {
    if (args_ > 0) {
        --args_;
        return;
    }
    if (c <= 0x0F) {
        column_ = (column_ & 0xF0) | c;
    } else if (c <= 0x1F) {
        column_ = ((c & 0x07) << 4) | (column_ & 0x0F);
    } else if (c >= 0xB0 && c <= 0xB7) {
        page_ = c - 0xB0;
    } else if (c == 0xAE || c == 0xAF) {
        on_ = c == 0xAF;
    } else if (c == 0xA6 || c == 0xA7) {
        inverted_ = c == 0xA7;
    } else if (c == 0x20 || c == 0x81 || c == 0x8D || c == 0xA8 || c == 0xD3 || c == 0xD5 || c == 0xD9 ||
               c == 0xDA || c == 0xDB) {
        args_ = 1;
    } else if (c == 0x21 || c == 0x22) {
        args_ = 2;
    }
    column_ &= 0x7F;
}

// Each RAM byte holds eight stacked pixels with bit 0 on top: y = 13 is bit 5 of page 1. Inversion
// is applied here and leaves the RAM alone; coordinates outside the panel are dark even when
// inverted. Whether the display is on is left to the caller.
bool PanelDecoder::pixel(int x, int y) const {
    if (x < 0 || x >= 128 || y < 0 || y >= 64) return false;
    bool lit = (ram_[static_cast<size_t>(y / 8)][static_cast<size_t>(x)] >> (y % 8)) & 1u;
    return lit != inverted_;
}

std::string PanelDecoder::ascii() const {
    std::string s;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x) s += pixel(x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

namespace {

// The complement on entry and exit lets an earlier result be passed as crc to continue over more
// data; 0 starts afresh.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
}

// The length counts the body alone, while the CRC also covers the four type characters.
void chunk(std::string& png, const char* type, const std::string& body) {
    put32(png, static_cast<uint32_t>(body.size()));
    std::string tb = std::string(type, 4) + body;
    png += tb;
    put32(png, crc32(reinterpret_cast<const uint8_t*>(tb.data()), tb.size()));
}

}  // namespace

// Expects w * h bytes, row after row without padding. The image data is a zlib stream of stored,
// uncompressed blocks, so no compression library is needed.
std::string png_gray(const uint8_t* pixels, int w, int h) {
    std::string raw;
    for (int y = 0; y < h; ++y) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(y) * static_cast<size_t>(w)),
                   static_cast<size_t>(w));
    }
    std::string z = "\x78\x01";
    size_t off = 0;
    do {
        // A stored block has a 16-bit length, so longer data is split: a 384 x 192 image gives 385
        // * 192 = 73920 bytes, sent as 65535 and then 8385 with the last flag set. Length and
        // complement go low byte first.
        size_t n = raw.size() - off < 65535 ? raw.size() - off : 65535;
        bool last = off + n == raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, off, n);
        off += n;
    } while (off < raw.size());
    // Adler-32 over the unpacked bytes, filter bytes included; unlike the block lengths it is
    // stored high byte first.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, static_cast<uint32_t>(w));
    put32(ihdr, static_cast<uint32_t>(h));
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end it after the first character.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

// Each panel pixel becomes a scale x scale square. A panel that is switched off comes out
// uniformly dark, whatever its RAM holds.
std::string panel_png(const PanelDecoder& panel, int scale) {
    int w = 128 * scale, h = 64 * scale;
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                panel.on() && panel.pixel(x / scale, y / scale) ? 0xE8 : 0x10;
    return png_gray(px.data(), w, h);
}

namespace {

const std::map<std::string, int>& key_pins() {
    static const std::map<std::string, int> pins = {
        {"ESC", 200}, {"UP", 201}, {"DOWN", 271}, {"ENTER", 272}, {"KEY", 123}};
    return pins;
}

std::string gpio_value(const std::string& root, int pin) {
    return root + "/sys/class/gpio/gpio" + std::to_string(pin) + "/value";
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

bool FrontPanel::open(const std::string& root, std::string* err) {
    root_ = root;
    std::error_code ec;
    std::filesystem::create_directories(root + "/dev", ec);
    const std::string dev = root + "/dev/oled_sunxi";
    struct stat st{};
    // An existing FIFO is reused; anything else at that path is removed first, because mkfifo
    // fails on an existing name.
    if (stat(dev.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        unlink(dev.c_str());
        if (mkfifo(dev.c_str(), 0600) != 0) {
            if (err) *err = dev + ": " + strerror(errno);
            return false;
        }
    }
    // Read-write, so the FIFO never reports end-of-file between the driver's opens.
    fd_ = ::open(dev.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        if (err) *err = dev + ": " + strerror(errno);
        return false;
    }
    // Pin 122 is the status LED that led() reads; the others are the keys.
    std::vector<int> pins = {122};
    for (const auto& [name, pin] : key_pins()) pins.push_back(pin);
    for (int pin : pins) {
        const std::string dir = root + "/sys/class/gpio/gpio" + std::to_string(pin);
        std::filesystem::create_directories(dir, ec);
        // Keys start released ("1") at every open. An LED value already there is kept; a new LED
        // file stays empty, which led() reports as -1.
        if (pin != 122 || !std::filesystem::exists(gpio_value(root, pin))) write_text(gpio_value(root, pin), pin == 122 ? "" : "1");
        // The gateway sets each line's direction; an exported line has the file, as an input.
        if (!std::filesystem::exists(dir + "/direction")) write_text(dir + "/direction", "in");
    }
    // Append mode creates the file if it is missing and keeps any content.
    std::ofstream(root + "/sys/class/gpio/export", std::ios::app);
    return true;
}

// The descriptor is non-blocking, so an empty FIFO makes read fail and ends the loop.
void FrontPanel::drain() {
    if (fd_ < 0) return;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        decoder_.feed(buf, static_cast<size_t>(n));
    }
}

// Keys are active low: pressed writes "0". False for an unknown name or before open() has set the
// root.
bool FrontPanel::set_key(const std::string& name, bool pressed) {
    auto it = key_pins().find(name);
    if (it == key_pins().end() || root_.empty()) return false;
    return write_text(gpio_value(root_, it->second), pressed ? "0" : "1");
}

// Only one timed press is held at a time, so a new one releases the earlier key first. The release
// itself happens in tick(), which needs the same clock: pressed at 1000 for 150 ms, the key goes
// up at the first tick at or after 1150. A negative hold counts as 0.
bool FrontPanel::press_for(const std::string& name, long hold_ms, uint64_t now_ms) {
    if (!pending_key_.empty()) set_key(pending_key_, false);
    if (!set_key(name, true)) return false;
    pending_key_ = name;
    release_at_ = now_ms + static_cast<uint64_t>(hold_ms < 0 ? 0 : hold_ms);
    return true;
}

void FrontPanel::tick(uint64_t now_ms) {
    if (!pending_key_.empty() && now_ms >= release_at_) {
        set_key(pending_key_, false);
        pending_key_.clear();
    }
}

// -1 means the file is missing, empty or starts with something other than 0 or 1.
int FrontPanel::led() const {
    std::ifstream in(gpio_value(root_, 122));
    char c = 0;
    if (!(in >> c)) return -1;
    return c == '1' ? 1 : c == '0' ? 0 : -1;
}

// Only refers to the image by name; the picture itself has to be produced separately, for instance
// with panel_png().
std::string FrontPanel::section(const std::string& png_name) const {
    int l = led();
    std::string led_text = l == 1 ? "on" : l == 0 ? "off" : "not written (four-bus board)";
    return "<section class=\"panel\" id=\"front-panel\">\n<h2>Front panel</h2>\n"
           "<img src=\"" + png_name + "\" alt=\"the gateway's 128 x 64 display\" width=\"384\" height=\"192\"/>\n"
           "<p class=\"led\" data-led=\"" + std::to_string(l) + "\">status LED: " + led_text + "</p>\n"
           "<p>keys: echo 'key ENTER press 150' (or ESC, UP, DOWN; KEY on a one-bus board) into the control FIFO</p>\n"
           "</section>\n";
}

}  // namespace orvsim
