// I2C access: the kernel's combined transfers on a board, the NFC tag stand-in in a regular file
// for tests and demos (see i2c.h).
#include "platform/i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nfc_tag.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Shifting out the read/write bit turns the 8-bit address into the 7-bit one that i2c_msg carries:
// 0xA6 becomes 0x53.
constexpr uint16_t kUserDev = 0xA6 >> 1;
constexpr uint16_t kSystemDev = (0xA6 | nfctag::kSystemAddrBits) >> 1;
constexpr uint16_t kDynamicBase = 0x2000;
constexpr size_t kMaxFile = 64 * 1024;

// The defaults are a factory tag: a key missing from the file keeps its value here, so an empty
// file loads as a new tag.
struct tag_t {
    std::vector<uint8_t> user = std::vector<uint8_t>(nfctag::kUserMemorySize, 0);
    std::vector<uint8_t> system = factory_system();
    uint8_t password[8] = {};
    bool session = false;
    bool mailbox = false;

    static std::vector<uint8_t> factory_system() {
        std::vector<uint8_t> s(nfctag::kSystemSize, 0);
        // Each zone end holds the index of the last user block, so all three start equal and pass
        // the order check in write_regs.
        for (int z = 0; z < 3; ++z) s[nfctag::zone_end_reg(z)] = nfctag::kUserMemorySize / nfctag::kBlockSize - 1;
        s[nfctag::kIcRefReg] = nfctag::kIcRef;
        return s;
    }
};

// Hex text into exactly out->size() bytes at most; a shorter text leaves the rest as it is.
bool hex_into(const std::string& hex, std::vector<uint8_t>* out) {
    // Checked before decoding so that the text cannot overrun out; an odd number of digits is
    // refused.
    if (hex.size() % 2 != 0 || hex.size() / 2 > out->size()) return false;
    return hex.empty() || HexStrToByteSafe(hex.c_str(), out->data(), static_cast<int>(hex.size()),
                                           static_cast<int>(hex.size() / 2)) == 0;
}

bool flag_of(const std::string& v, bool* out) {
    if (v != "0" && v != "1") return false;
    *out = v == "1";
    return true;
}

// Parses "key=value" lines. Empty lines and unknown keys are skipped, a line without "=" or with a
// bad value fails the load, and a repeated key overrides the earlier one.
bool load(int fd, tag_t* t) {
    std::string all;
    char buf[4096];
    ssize_t n;
    // The descriptor's offset stays where the last transfer left it, so reading starts by going
    // back to 0.
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        all.append(buf, static_cast<size_t>(n));
        if (all.size() > kMaxFile) return false;
    }
    if (n < 0) return false;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // The last line may lack its newline; start then passes the end and the loop stops.
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (line.empty()) continue;
        if (eq == std::string::npos) return false;
        const std::string key = line.substr(0, eq), v = line.substr(eq + 1);
        bool ok = true;
        if (key == "user") {
            ok = hex_into(v, &t->user);
        } else if (key == "system") {
            ok = hex_into(v, &t->system);
        } else if (key == "password") {
            std::vector<uint8_t> p(8, 0);
            // Needs exactly 16 digits, since hex_into would accept fewer. It decodes into p, so a
            // bad value does not touch the password.
            ok = v.size() == 16 && hex_into(v, &p);
            if (ok) std::memcpy(t->password, p.data(), 8);
        } else if (key == "session") {
            ok = flag_of(v, &t->session);
        } else if (key == "mailbox") {
            ok = flag_of(v, &t->mailbox);
        }
        if (!ok) return false;
    }
    return true;
}

bool save(int fd, const tag_t& t) {
    const std::string all = "user=" + hex_digits(t.user.data(), t.user.size()) +
                            "\nsystem=" + hex_digits(t.system.data(), t.system.size()) +
                            "\npassword=" + hex_digits(t.password, sizeof t.password) +
                            "\nsession=" + (t.session ? "1" : "0") + "\nmailbox=" + (t.mailbox ? "1" : "0") + "\n";
    // Truncated first, or a longer old content would leave its tail behind the new text.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    return write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
}

int fail(int e) {
    errno = e;
    return -1;
}

// A read must lie within one area; one that crosses an end gives ENXIO. Both reg and n come from
// 16-bit values, so their sum cannot overflow 32 bits.
int read_regs(const tag_t& t, uint16_t dev, uint32_t reg, uint8_t* out, uint32_t n) {
    if (dev == kUserDev && reg + n <= nfctag::kUserMemorySize) {
        std::memcpy(out, t.user.data() + reg, n);
        return 0;
    }
    if (dev == kUserDev && reg >= kDynamicBase && reg + n <= kDynamicBase + nfctag::kDynamicSize) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = reg + i;
            // The two flags read as 1 or 0, and the other dynamic registers as 0.
            out[i] = r == nfctag::kSessionDynReg ? t.session : r == nfctag::kMailboxDynReg ? t.mailbox : 0;
        }
        return 0;
    }
    if (dev == kSystemDev && reg + n <= nfctag::kSystemSize) {
        std::memcpy(out, t.system.data() + reg, n);
        return 0;
    }
    return fail(ENXIO);
}

// Changes only the tag in memory; stand_in_transfer saves it when this returns 0.
int write_regs(tag_t* t, uint16_t dev, uint32_t reg, const uint8_t* data, uint32_t n) {
    if (dev == kUserDev) {
        if (reg + n <= nfctag::kUserMemorySize) {
            std::memcpy(t->user.data() + reg, data, n);
            return 0;
        }
        if (reg == nfctag::kMailboxDynReg && n == 1) {
            // Only bit 0 counts: 0x03 turns the mailbox on, 0x02 turns it off.
            t->mailbox = data[0] & 1;
            return 0;
        }
        return fail(ENXIO);
    }
    if (reg == nfctag::kPwdPresentReg && n == 8) {
        // A wrong password ends an open session, yet the write itself succeeds; the caller learns
        // the outcome from the session register. This stands before the session check because it
        // is what opens a session.
        t->session = std::memcmp(data, t->password, 8) == 0;
        return 0;
    }
    if (!t->session) return fail(ENXIO);
    if (reg == nfctag::kPwdChangeReg && n == 8) {
        std::memcpy(t->password, data, 8);
        return 0;
    }
    // Refuses a write past the area or over the read-only IC reference. One that ends just before
    // that register, or starts after it, passes.
    if (reg + n > nfctag::kSystemSize || (reg <= nfctag::kIcRefReg && reg + n > nfctag::kIcRefReg))
        return fail(ENXIO);
    // Tried on a copy, so a refused write leaves the system area as it was. The order is checked
    // on the result: with ends 10, 20, 30, setting the first to 25 fails, but a write that sets
    // the first two to 25 and 28 passes.
    std::vector<uint8_t> s = t->system;
    std::memcpy(s.data() + reg, data, n);
    const uint8_t end1 = s[nfctag::zone_end_reg(0)], end2 = s[nfctag::zone_end_reg(1)], end3 = s[nfctag::zone_end_reg(2)];
    if (end1 > end2 || end2 > end3) return fail(ENXIO);
    t->system = s;
    return 0;
}

bool known_device(uint16_t addr) { return addr == kUserDev || addr == kSystemDev; }

// Takes one message (a probe, a register address or a write) or two (a register address, then a
// read). The tag is loaded from the file for each transfer, so the session and mailbox flags last
// between calls only through save.
int stand_in_transfer(int fd, struct i2c_msg* msgs, int count) {
    if (count < 1 || count > 2) return fail(EINVAL);
    for (int i = 0; i < count; ++i)
        if (!msgs[i].buf && msgs[i].len) return fail(EFAULT);
    const i2c_msg& first = msgs[0];
    if (first.flags & I2C_M_RD) return fail(EOPNOTSUPP);  // every access names its register first
    if (!known_device(first.addr)) return fail(ENXIO);
    tag_t t;
    if (!load(fd, &t)) return fail(EIO);
    if (first.len == 0 && count == 1) return 0;  // address acknowledged
    if (first.len < 2) return fail(ENXIO);
    // The register comes high byte first: 0x20, 0x01 is 0x2001.
    const uint32_t reg = static_cast<uint32_t>(first.buf[0]) << 8 | first.buf[1];
    if (count == 2) {
        const i2c_msg& rd = msgs[1];
        if (!(rd.flags & I2C_M_RD) || first.len != 2) return fail(EINVAL);
        if (rd.flags & I2C_M_NOSTART) return fail(EOPNOTSUPP);
        if (rd.addr != first.addr) return fail(EINVAL);
        return read_regs(t, first.addr, reg, rd.buf, rd.len);
    }
    if (first.len == 2) return 0;  // a register address alone changes nothing
    // write_regs has set errno already, and nothing is saved.
    if (write_regs(&t, first.addr, reg, first.buf + 2, first.len - 2u) != 0) return -1;
    return save(fd, t) ? 0 : fail(EIO);
}

bool is_stand_in(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int plat_i2c_open(const char* path) {
    if (!path) return fail(EINVAL);
    return open(plat_path(path).c_str(), O_RDWR | O_CLOEXEC);
}

int plat_i2c_transfer(int fd, struct i2c_msg* msgs, int count) {
    if (fd < 0) return fail(EBADF);
    if (!msgs) return fail(EINVAL);
    if (is_stand_in(fd)) return stand_in_transfer(fd, msgs, count);
    struct i2c_rdwr_ioctl_data d{};
    d.msgs = msgs;
    d.nmsgs = static_cast<__u32>(count);
    // On success the ioctl gives the number of messages done; callers get 0 on either route.
    return ioctl(fd, I2C_RDWR, &d) < 0 ? -1 : 0;
}

int plat_i2c_close(int fd) { return close(fd); }
