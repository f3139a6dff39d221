// NFC tag of the four-channel board (see nfc.h).
#include "board/nfc.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/log.h"
#include "platform/i2c.h"
#include "platform/nfc_tag.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

#ifndef ORV_NFC_I2C_PASSWORD
#error "ORV_NFC_I2C_PASSWORD (16 hex digits) comes from the build settings"
#endif

namespace {

// Connects the NFC tag driver to the Linux I2C device, sets the tag's password and zone protection
// at start-up, and moves blocks of user memory for callers. The nfc_ functions take g_mu and call
// the NFCTAG driver, which gets the NFC_IO functions through kPort; these share the descriptor
// g_fd and turn register requests into I2C transfers. The NFC_IO functions take no lock
// themselves, so they count on their caller holding g_mu. nfc_init has to come first, because it
// hands the port to the driver.
constexpr int kBus = 2;
constexpr uint16_t kUserDevAddr = 0xA6;
constexpr uint16_t kSystemDevAddr = kUserDevAddr | nfctag::kSystemAddrBits;
constexpr uint16_t kMaxWrite = 256;
constexpr int kMaxTransfer = 256;
constexpr uint32_t kLastAddr = nfctag::kUserMemorySize - 1;
constexpr const char* kSettingFile = "/DALI/nfcKey.json";

// -1 means closed; NFC_IO_Init and NFC_IO_DeInit are the two places that change it.
int g_fd = -1;
std::mutex g_mu;  // the start-up thread and both command threads reach the tag

// 16 hex digits as a 64-bit value.
bool password_of(const char* hex, uint64_t* out) {
    uint8_t b[8];
    // The length test comes first, so shorter or longer text is refused before any digit is
    // converted. On failure *out keeps its old value, which lets callers preset a default.
    if (!hex || strlen(hex) != 16 || HexStrToByteSafe(hex, b, 16, 8) != 0) return false;
    uint64_t v = 0;
    // The first digit pair ends up in the top byte: "0102030405060708" gives 0x0102030405060708.
    for (uint8_t x : b) v = v << 8 | x;
    *out = v;
    return true;
}

// The gateway's I2C password: the installation's, else the factory value of the build.
uint64_t gateway_password() {
    uint64_t pwd = 0;
    password_of(ORV_NFC_I2C_PASSWORD, &pwd);
    std::ifstream in(plat_path(kSettingFile), std::ios::binary);
    // A missing file is the normal case without an own password and is not logged; a file that is
    // there but unusable gets the log line below.
    if (!in) return pwd;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    // Text that is not JSON leaves root null; cJSON then returns null here and cJSON_IsString is
    // false, so the build's value is used.
    const cJSON* it = cJSON_GetObjectItem(root.get(), "i2cPassword");
    uint64_t own = 0;
    if (cJSON_IsString(it) && password_of(it->valuestring, &own)) return own;
    LOG_INFO("nfc password setting ignored: want \"i2cPassword\" of 16 hex digits in %s", kSettingFile);
    return pwd;
}

// The driver takes the password as two 32-bit halves: 0x1122334455667788 is passed as 0x11223344
// and 0x55667788.
uint32_t msb(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t lsb(uint64_t v) { return static_cast<uint32_t>(v); }

// An error number of 0 is replaced by EIO, so a failed transfer can't be returned as 0, which
// means success. ETIMEDOUT (110 on Linux) becomes -110.
int32_t narrowed_error(int e) { return static_cast<int8_t>(-(e ? e : EIO)); }

// Initialised by position, so the order has to follow the fields of nfctag_bus_io_t.
const nfctag_bus_io_t kPort = {NFC_IO_Init,       NFC_IO_DeInit,    NFC_IO_IsDeviceReady, NFC_IO_WriteReg16,
                               NFC_IO_ReadReg16, NFC_IO_Tick,       kUserDevAddr};

// Gives zones 1 and 2 the same protection under RF password 1. provision calls it only after the
// session has read as open.
void set_rf_zones(uint8_t protection) {
    const nfctag_rf_zone_t z{ST25DV64KC_PROT_PASSWD1, protection};
    NFCTAG_WriteRFZxSS(0, ST25DV64KC_PROT_ZONE1, z);
    NFCTAG_WriteRFZxSS(0, ST25DV64KC_PROT_ZONE2, z);
}

uint8_t read_session() {
    // Starts as closed, so a read that stores nothing counts as a closed session.
    uint8_t s = ST25DV64KC_SESSION_CLOSED;
    NFCTAG_ReadI2CSecuritySession_Dyn(0, &s);
    printf("NFCTAG_ReadI2CSecuritySession_Dyn i2csso=%d\n", s);
    return s;
}

// The session state read back from the tag, not the result of presenting a password, decides which
// branch runs. The order is: session already open, then the factory password, then the gateway's
// own. Only a failed driver start or a session still closed after both passwords gives -1.
int provision() {
    if (NFCTAG_Init(0, &kPort) != NFCTAG_OK) return -1;
    printf("ST25DV-I2C init done\r");
    const uint64_t pwd = gateway_password();
    uint8_t mailbox = ST25DV64KC_DISABLE;
    NFCTAG_GetMBEN_Dyn(0, &mailbox);
    printf("[%d]----ST25DV64KC_EN_STATUS :%d\n", __LINE__, mailbox);
    // Mailbox mode is switched off before the first password or zone write below.
    if (mailbox == ST25DV64KC_ENABLE) NFCTAG_ResetMBEN_Dyn(0);
    if (read_session() == ST25DV64KC_SESSION_OPEN) {
        printf("[%d]----NFCTAG_WriteI2CPassword ret=%d\n", __LINE__, NFCTAG_WriteI2CPassword(0, msb(pwd), lsb(pwd)));
        set_rf_zones(ST25DV64KC_WRITE_PROT);
        return 0;
    }
    printf("[%d]----NFCTAG_PresentI2CPassword ret=%d\n", __LINE__, NFCTAG_PresentI2CPassword(0, 0, 0));
    if (read_session() == ST25DV64KC_SESSION_OPEN) {
        // Still on its factory password: the gateway's own, and the zones.
        printf("[%d]----NFCTAG_WriteI2CPassword ret=%d\n", __LINE__, NFCTAG_WriteI2CPassword(0, msb(pwd), lsb(pwd)));
        // The sizes add up to 256 + 7936 = 8192 bytes, the whole 64-Kbit memory, which leaves
        // nothing for the last two zones. The layout is written in this branch alone, so later
        // starts with the gateway's password keep it.
        printf("create user zone:%d\n", NFCTAG_CreateUserZone(0, 256, 7936, 0, 0));
        set_rf_zones(ST25DV64KC_WRITE_PROT);
    } else {
        NFCTAG_PresentI2CPassword(0, msb(pwd), lsb(pwd));
        if (read_session() != ST25DV64KC_SESSION_OPEN) {
            printf("\\n\\r *****       I2C PWD error! Pls Check!   *****");
            return -1;
        }
        // A tag the gateway provisioned before: its zones are opened to phones again.
        set_rf_zones(ST25DV64KC_NO_PROT);
    }
    // Read back for the log; the values do not change the result.
    nfctag_rf_zone_t z1{}, z2{};
    NFCTAG_ReadRFZxSS(0, ST25DV64KC_PROT_ZONE1, &z1);
    NFCTAG_ReadRFZxSS(0, ST25DV64KC_PROT_ZONE2, &z2);
    printf("ProtectZone1:%d,PWD:%d\r\n", z1.RWprotection, z1.PasswdCtrl);
    printf("ProtectZone2:%d,PWD:%d\r\n", z2.RWprotection, z2.PasswdCtrl);
    return 0;
}

// A range inside the user memory of 1 to 256 bytes.
bool in_range(uint32_t addr, int length) {
    // Testing addr first keeps the sum below from wrapping, and testing length >= 1 keeps a
    // negative value from becoming a huge unsigned one. At kLastAddr a length of 1 passes and 2
    // fails.
    return addr <= kLastAddr && length >= 1 && length <= kMaxTransfer &&
           addr + static_cast<uint32_t>(length) <= nfctag::kUserMemorySize;
}

}  // namespace

int32_t NFC_IO_Init() {
    char path[32];
    snprintf(path, sizeof path, "/dev/i2c-%d", kBus);
    // A repeated start closes the earlier descriptor first, otherwise it would leak.
    if (g_fd >= 0) plat_i2c_close(g_fd);
    g_fd = plat_i2c_open(path);
    if (g_fd < 0) {
        printf("Error : Can't open /dev/i2c-%d\n", kBus);
        return -1;
    }
    printf("open %s is successed!\n", path);
    return 0;
}

int32_t NFC_IO_DeInit() {
    const int fd = g_fd;
    // Cleared before the close, so a failed close is not tried again and a second call returns 0.
    g_fd = -1;
    if (fd >= 0 && plat_i2c_close(fd) != 0) {
        printf(" Error Can't close /dev/i2c-%x\n", kBus);
        return -1;
    }
    return 0;
}

int32_t NFC_IO_IsDeviceReady(uint16_t DevAddr, uint32_t) {
    // Spaces out repeated polls by at least 1 ms.
    usleep(1000);
    uint8_t reg[2] = {0, 0}, b = 0;
    // The read needs its own start and address: the tag does not turn round within a write.
    i2c_msg m[2] = {{static_cast<__u16>(DevAddr >> 1), 0, 2, reg}, {static_cast<__u16>(DevAddr >> 1), I2C_M_RD, 1, &b}};
    return plat_i2c_transfer(g_fd, m, 2) == 0 ? 0 : 1;
}

int32_t NFC_IO_ReadReg16(uint16_t DevAddr, uint16_t Reg, uint8_t* pData, uint16_t Length) {
    if (!pData && Length) {
        printf("ERROR NFC_IO_ReadReg16 Data buffer is NULL but length is not 0 (%x,%d)\r\n", Reg, Length);
        return -1;
    }
    // The register goes out high byte first: 0x0104 is sent as 01 04.
    uint8_t reg[2] = {static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg)};
    i2c_msg m[2] = {{static_cast<__u16>(DevAddr >> 1), 0, 2, reg},
                    {static_cast<__u16>(DevAddr >> 1), I2C_M_RD, Length, pData}};
    if (plat_i2c_transfer(g_fd, m, 2) != 0) {
        // errno is saved before printf, which may change it.
        const int e = errno;
        printf("\r\nError %d while reading @%X (devAddr=%X)\r\n", e, Reg, DevAddr);
        return narrowed_error(e);
    }
    return 0;
}

int32_t NFC_IO_WriteReg16(uint16_t DevAddr, uint16_t Reg, const uint8_t* pData, uint16_t Length) {
    if (Length > kMaxWrite) {
        printf("ERROR NFC_IO_WriteReg16 Length is too big %d\r\n", Length);
        return -1;
    }
    if (!pData && Length) {
        printf("ERROR NFC_IO_WriteReg16 Data buffer is NULL but length is not 0 (%x,%d)\r\n", Reg, Length);
        return -1;
    }
    printf("NFC_IO_WriteReg16 devAddr=%X reg=%X len=%d\n", DevAddr, Reg, Length);
    // Register and data must travel in one message, so they are joined here; the two extra bytes
    // leave room for a full 256-byte write, 258 in all.
    uint8_t buf[kMaxWrite + 2] = {static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg)};
    if (Length) memcpy(buf + 2, pData, Length);
    // A null pData with Length 0 sends no bytes after the address, while a non-null pData with
    // Length 0 still sends the two register bytes.
    i2c_msg m = {static_cast<__u16>(DevAddr >> 1), 0, static_cast<__u16>(pData || Length ? Length + 2 : 0), buf};
    if (plat_i2c_transfer(g_fd, &m, 1) != 0) {
        const int e = errno;
        const bool zone_end = Reg == nfctag::zone_end_reg(0) || Reg == nfctag::zone_end_reg(1) ||
                              Reg == nfctag::zone_end_reg(2);
        // A refused zone end is reported as a NACK of its own, so the driver can tell it from a
        // bus error. ENXIO on any other register or on the user address takes the logged path
        // below.
        if (e == ENXIO && DevAddr == kSystemDevAddr && zone_end) return NFCTAG_NACK;
        printf("\r\nError %d while writing @%X (devAddr=%X)\r\n", e, Reg, DevAddr);
        return narrowed_error(e);
    }
    return 0;
}

int32_t NFC_IO_Tick() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // 12 s and 345678901 ns give 12345. The count wraps at 32 bits after about 49.7 days and turns
    // negative halfway, so elapsed time should be taken as an unsigned difference.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

int nfc_init() {
    // Held through the whole provisioning, so reads and writes from other threads wait until it
    // ends.
    std::lock_guard<std::mutex> lk(g_mu);
    return provision();
}

int nfc_read_data(uint32_t targAddr, uint8_t* pbuff, int length) {
    if (!pbuff || !in_range(targAddr, length)) return -1;
    LOG_DEBUG("targAddr:%d,length:%d", static_cast<int>(targAddr), length);
    // The driver fills this buffer first, so the caller's memory stays untouched when the read
    // fails.
    uint8_t work[2048] = {};
    std::lock_guard<std::mutex> lk(g_mu);
    const int32_t r = NFCTAG_ReadData(0, work, static_cast<uint16_t>(targAddr), static_cast<uint16_t>(length));
    if (r != NFCTAG_OK) return r;
    printf("read data: ");
    for (int i = 0; i < length; ++i) printf("%02X ", work[i]);
    printf("\n");
    memcpy(pbuff, work, static_cast<size_t>(length));
    return 0;
}

int nfc_write_data(uint32_t targAddr, const uint8_t* pbuff, int length) {
    LOG_DEBUG("targAddr:%d,length:%d", static_cast<int>(targAddr), length);
    if (!pbuff || !in_range(targAddr, length)) return -1;
    // Taken after the argument check, so a bad request returns without waiting for the tag.
    std::lock_guard<std::mutex> lk(g_mu);
    if (NFCTAG_WriteData(0, pbuff, static_cast<uint16_t>(targAddr), static_cast<uint16_t>(length)) != NFCTAG_OK) {
        printf("NFCTAG_WriteData is failed");
        return -1;
    }
    return 0;
}
