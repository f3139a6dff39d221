// LoRa concentrator register access: spidev on a board, a register file for tests and demos
// (see lora_hal.h).
#include "platform/lora_hal.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"

namespace {

// Reads and writes bit fields inside the register bytes of a chip, reached over spidev or as
// offsets in a regular file. lgw_connect chooses the transport and keeps it in g_fd and g_file,
// which the byte helpers consult. The register calls look a field up in loregs through descriptor,
// then mask and shift its byte. They fail until a connection is held.
constexpr uint16_t kBlockBase = 0x0100;
constexpr int kPerBlock = 8;
constexpr uint32_t kSpiSpeedHz = 2000000;

constexpr lgw_reg_s field(uint16_t addr, uint8_t offs, bool sign, uint8_t leng, bool rdon, bool chck, int32_t dflt) {
    return lgw_reg_s{-1, addr, offs, sign, leng, rdon, chck, dflt};
}

constexpr std::array<lgw_reg_s, LGW_TOTAL_REGS + 1> make_table() {
    std::array<lgw_reg_s, LGW_TOTAL_REGS + 1> t{};
    t[0] = field(0x0000, 0, false, 8, true, true, kLgwChipVersion);
    t[1] = field(0x0001, 0, false, 1, false, false, 0);
    for (int i = 2; i < LGW_TOTAL_REGS; ++i) {
        // Index 13 gives b = 1 and k = 3: base is 0x0104, and the field is the signed pair of bits
        // 2-3 at 0x0105.
        const int b = (i - 2) / kPerBlock, k = (i - 2) % kPerBlock;
        const uint16_t base = static_cast<uint16_t>(kBlockBase + 4 * b);
        switch (k) {
        case 0: t[i] = field(base, 0, false, 8, false, true, 0x00); break;
        case 1: t[i] = field(base + 1, 0, false, 1, false, true, 1); break;
        case 2: t[i] = field(base + 1, 1, false, 1, false, true, 0); break;
        case 3: t[i] = field(base + 1, 2, true, 2, false, true, 0); break;
        case 4: t[i] = field(base + 1, 4, false, 3, false, true, 5); break;
        case 5: t[i] = field(base + 1, 7, false, 1, false, false, 0); break;
        case 6: t[i] = field(base + 2, 0, true, 8, false, true, -3); break;
        default: t[i] = field(base + 3, 0, false, 8, true, true, 0); break;
        }
    }
    t[LGW_TOTAL_REGS] = field(0, 0, false, 0, true, false, 0);
    return t;
}

// Negative means not connected: lgw_connect refuses to start unless it is, and descriptor refuses
// every id while it is.
int g_fd = -1;
bool g_file = false;  // the stand-in register file

bool spi_transfer(uint8_t* tx, uint8_t* rx, uint32_t len) {
    struct spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = len;
    x.speed_hz = kSpiSpeedHz;
    x.bits_per_word = 8;
    return ioctl(g_fd, SPI_IOC_MESSAGE(1), &x) >= 0;
}

bool read_byte(uint16_t addr, uint8_t* out) {
    if (g_file) return pread(g_fd, out, 1, addr) == 1;
    // SPI sends and receives at once, so the two dummy bytes are there to keep the clock running
    // until the answer arrives.
    uint8_t tx[4] = {static_cast<uint8_t>((addr >> 8) & 0x7F), static_cast<uint8_t>(addr), 0, 0}, rx[4] = {};
    if (!spi_transfer(tx, rx, sizeof tx)) return false;
    *out = rx[3];
    return true;
}

bool write_byte(uint16_t addr, uint8_t v) {
    if (g_file) return pwrite(g_fd, &v, 1, addr) == 1;
    uint8_t tx[3] = {static_cast<uint8_t>(0x80 | ((addr >> 8) & 0x7F)), static_cast<uint8_t>(addr), v}, rx[3] = {};
    return spi_transfer(tx, rx, sizeof tx);
}

bool configure_spi(int fd) {
    uint8_t mode = SPI_MODE_0, bits = 8;
    uint32_t speed = kSpiSpeedHz;
    return ioctl(fd, SPI_IOC_WR_MODE, &mode) >= 0 && ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) >= 0 &&
           ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) >= 0;
}

// Null without a connection, for an id outside the table, or for a field that does not fit in one
// byte, which also rules out a width of 0. Both register calls turn null into LGW_REG_ERROR.
const lgw_reg_s* descriptor(uint16_t id) {
    if (g_fd < 0 || id >= LGW_TOTAL_REGS) return nullptr;
    const lgw_reg_s& r = loregs[id];
    return r.leng >= 1 && r.offs + r.leng <= 8 ? &r : nullptr;
}

// Width 3 at offset 4 gives (8 - 1) << 4 = 0x70.
uint8_t field_mask(const lgw_reg_s& r) { return static_cast<uint8_t>(((1u << r.leng) - 1u) << r.offs); }

}  // namespace

const std::array<lgw_reg_s, LGW_TOTAL_REGS + 1> loregs = make_table();

int lgw_connect(int com_type, const char* com_path) {
    if (com_type != LGW_COM_SPI || !com_path || g_fd >= 0) return LGW_REG_ERROR;
    const int fd = open(plat_path(com_path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return LGW_REG_ERROR;
    struct stat st{};
    // A regular file skips the SPI setup, whose ioctls it would not accept.
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !configure_spi(fd))) {
        close(fd);
        return LGW_REG_ERROR;
    }
    // Both globals must be set before the version check, because lgw_reg_r works through them; a
    // failed check undoes the connection with lgw_disconnect.
    g_fd = fd;
    g_file = S_ISREG(st.st_mode);
    int32_t version = 0;
    if (lgw_reg_r(0, &version) != LGW_REG_SUCCESS || version != kLgwChipVersion) {
        lgw_disconnect();
        return LGW_REG_ERROR;
    }
    return LGW_REG_SUCCESS;
}

int lgw_disconnect() {
    if (g_fd < 0) return LGW_REG_ERROR;
    const int r = close(g_fd);
    // Cleared even when close reports an error: Linux has released the descriptor by then, and its
    // number may soon belong to another file.
    g_fd = -1;
    return r == 0 ? LGW_REG_SUCCESS : LGW_REG_ERROR;
}

int lgw_reg_r(uint16_t register_id, int32_t* reg_value) {
    const lgw_reg_s* r = descriptor(register_id);
    uint8_t b = 0;
    if (!r || !reg_value || !read_byte(r->addr, &b)) return LGW_REG_ERROR;
    int32_t v = (b & field_mask(*r)) >> r->offs;
    // With the top bit of the field set, 2^leng is taken off: 0xFD in 8 bits is 253 - 256 = -3.
    if (r->sign && (v & (1 << (r->leng - 1)))) v -= 1 << r->leng;
    *reg_value = v;
    return LGW_REG_SUCCESS;
}

int lgw_reg_w(uint16_t register_id, int32_t reg_value) {
    const lgw_reg_s* r = descriptor(register_id);
    uint8_t b = 0;
    if (!r || r->rdon) return LGW_REG_ERROR;
    // The other fields of the byte keep their values; the value is cut to the field's width.
    if (r->leng < 8 && !read_byte(r->addr, &b)) return LGW_REG_ERROR;
    const uint8_t m = field_mask(*r);
    // Writing -1 to the signed bits 2-3 of a byte holding 0x51 uses mask 0x0C and gives 0x5D. The
    // unsigned cast keeps the shift of a negative value well defined.
    b = static_cast<uint8_t>((b & ~m) | ((static_cast<uint32_t>(reg_value) << r->offs) & m));
    return write_byte(r->addr, b) ? LGW_REG_SUCCESS : LGW_REG_ERROR;
}
