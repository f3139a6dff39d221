// Our own driver of the board's dual-interface NFC tag (8 KB of user memory, reached over I2C;
// phones reach the same memory over RF). The driver never opens the bus itself: it goes through
// the bus I/O the program registers with NFCTAG_Init (the program's port), so the same code runs
// on a board and against the stand-in bus of platform/i2c.h.
//
// Register layout (ours; the stand-in bus models the same chip):
//   user device (0xA6, 8-bit form): user memory 0x0000-0x1FFF, dynamic registers from 0x2000;
//   system device (user address with bits 2 and 3 set, 0xAE): the static configuration.
// Every call returns NFCTAG_OK (0) or a negative status.
#pragma once
#include <cstdint>

constexpr int32_t NFCTAG_OK = 0;
constexpr int32_t NFCTAG_ERROR = -1;
constexpr int32_t NFCTAG_TIMEOUT = -3;
// The port's status for a zone-end register write the chip refused (it does not acknowledge one
// that breaks the zone order, or one made while the I2C security session is closed).
constexpr int32_t NFCTAG_NACK = -102;

enum { ST25DV64KC_PROT_ZONE1 = 0, ST25DV64KC_PROT_ZONE2 = 1, ST25DV64KC_PROT_ZONE3 = 2, ST25DV64KC_PROT_ZONE4 = 3 };
enum {
    ST25DV64KC_NOT_PROTECTED = 0,
    ST25DV64KC_PROT_PASSWD1 = 1,
    ST25DV64KC_PROT_PASSWD2 = 2,
    ST25DV64KC_PROT_PASSWD3 = 3
};
enum { ST25DV64KC_NO_PROT = 0, ST25DV64KC_WRITE_PROT = 1, ST25DV64KC_READ_PROT = 2, ST25DV64KC_READWRITE_PROT = 3 };
enum { ST25DV64KC_SESSION_CLOSED = 0, ST25DV64KC_SESSION_OPEN = 1 };
enum { ST25DV64KC_DISABLE = 0, ST25DV64KC_ENABLE = 1 };

// An RF zone setting: (password control, read/write protection).
struct nfctag_rf_zone_t {
    uint8_t PasswdCtrl;
    uint8_t RWprotection;
};

// The bus I/O of the program's port. Device addresses are in 8-bit form; each call returns 0 on
// success. IsReady returns 0 when the device acknowledges, 1 when it is busy or absent.
struct nfctag_bus_io_t {
    int32_t (*Init)();
    int32_t (*DeInit)();
    int32_t (*IsReady)(uint16_t devAddr, uint32_t trials);
    int32_t (*WriteReg)(uint16_t devAddr, uint16_t reg, const uint8_t* data, uint16_t length);
    int32_t (*ReadReg)(uint16_t devAddr, uint16_t reg, uint8_t* data, uint16_t length);
    int32_t (*GetTick)();  // milliseconds of a monotonic clock
    uint16_t DevAddr;      // the user device's address
};

namespace nfctag {
constexpr uint16_t kUserMemorySize = 8192;
constexpr uint16_t kSystemAddrBits = 0x0C;  // user address | these = system address
constexpr uint16_t kBlockSize = 32;         // zone ends count in blocks of this size
// System area registers.
constexpr uint16_t rf_zone_reg(int zone) { return static_cast<uint16_t>(0x0004 + 2 * zone); }  // zones 0-3
constexpr uint16_t zone_end_reg(int zone) { return static_cast<uint16_t>(0x0005 + 2 * zone); }  // zones 0-2
constexpr uint8_t kRfPwdMask = 0x03;   // password control, bits 0-1 of an RF zone register
constexpr uint8_t kRfProtShift = 2;    // protection, bits 2-3
constexpr uint16_t kIcRefReg = 0x0017;
constexpr uint8_t kIcRef = 0x51;        // what our tag answers there
constexpr uint16_t kSystemSize = 0x20;  // registers 0x00-0x1F
constexpr uint16_t kPwdPresentReg = 0x0900;  // 8 bytes, most significant first: opens the session when right
constexpr uint16_t kPwdChangeReg = 0x0908;   // 8 bytes: a new password, only while the session is open
// Dynamic registers (user device).
constexpr uint16_t kSessionDynReg = 0x2004;  // bit 0: I2C security session open (read-only)
constexpr uint16_t kMailboxDynReg = 0x2006;  // bit 0: mailbox enabled
constexpr uint16_t kDynamicSize = 8;         // 0x2000-0x2007
}  // namespace nfctag

// Instance 0 is the only tag. Init registers io, opens the bus through it and checks that our
// tag answers; the other calls fail with NFCTAG_ERROR until it has succeeded.
int32_t NFCTAG_Init(uint32_t Instance, const nfctag_bus_io_t* io);
int32_t NFCTAG_GetMBEN_Dyn(uint32_t Instance, uint8_t* enabled);
int32_t NFCTAG_ResetMBEN_Dyn(uint32_t Instance);
int32_t NFCTAG_ReadI2CSecuritySession_Dyn(uint32_t Instance, uint8_t* session);
// The two 32-bit halves of a 64-bit password, most significant first.
int32_t NFCTAG_PresentI2CPassword(uint32_t Instance, uint32_t msb, uint32_t lsb);
int32_t NFCTAG_WriteI2CPassword(uint32_t Instance, uint32_t msb, uint32_t lsb);
// Four zone lengths in bytes, multiples of 32 adding up to the user memory; zone 1 not empty.
int32_t NFCTAG_CreateUserZone(uint32_t Instance, uint16_t zone1, uint16_t zone2, uint16_t zone3, uint16_t zone4);
int32_t NFCTAG_WriteRFZxSS(uint32_t Instance, uint8_t zone, nfctag_rf_zone_t setting);
int32_t NFCTAG_ReadRFZxSS(uint32_t Instance, uint8_t zone, nfctag_rf_zone_t* setting);
// User memory; a range past its end is refused. Writes go in pieces of at most 256 bytes, each
// followed by a wait until the tag is ready again.
int32_t NFCTAG_ReadData(uint32_t Instance, uint8_t* data, uint16_t addr, uint16_t length);
int32_t NFCTAG_WriteData(uint32_t Instance, const uint8_t* data, uint16_t addr, uint16_t length);
